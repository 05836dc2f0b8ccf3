#include "platform/login_sessions.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <systemd/sd-bus.h>

namespace velmora::platform {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

Bus openSystemBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return Bus(bus);
}

std::optional<std::string> stringProperty(sd_bus* bus, const char* path, const char* interface, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kLogin, path, interface, name, &error, &value);
  sd_bus_error_free(&error);
  if (r < 0 || !value) return std::nullopt;
  std::string text(value);
  free(value);
  return text;
}

std::optional<LoginSession> readSession(sd_bus* bus, const char* path) {
  LoginSession session;
  auto id = stringProperty(bus, path, kSessionInterface, "Id");
  auto state = stringProperty(bus, path, kSessionInterface, "State");
  if (!id || !state) return std::nullopt;
  session.id = *id;
  session.state = *state;
  session.display = stringProperty(bus, path, kSessionInterface, "Display").value_or("");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kLogin, path, kSessionInterface, "User", &error, &reply, "(uo)");
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  uint32_t uid = 0;
  const char* userPath = nullptr;
  r = sd_bus_message_read(reply, "(uo)", &uid, &userPath);
  sd_bus_message_unref(reply);
  if (r < 0) return std::nullopt;
  session.user = uid;
  return session;
}

}  // namespace

std::optional<LoginSession> LogindDirectory::sessionOfProcess(pid_t pid, int* error) {
  Bus bus = openSystemBus();
  if (!bus) {
    if (error) *error = ECONNREFUSED;
    return std::nullopt;
  }
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "GetSessionByPID", &busError, &reply, "u", static_cast<uint32_t>(pid));
  sd_bus_error_free(&busError);
  if (r < 0) {
    if (error) *error = -r;
    return std::nullopt;
  }
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  std::optional<LoginSession> session = r < 0 ? std::nullopt : readSession(bus.get(), path);
  sd_bus_message_unref(reply);
  if (!session && error) *error = ESRCH;
  return session;
}

std::optional<LoginSession> LogindDirectory::consoleSession() {
  Bus bus = openSystemBus();
  if (!bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus.get(), kLogin, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                              "ActiveSession", &error, &reply, "(so)");
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  const char* id = nullptr;
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "(so)", &id, &path);
  std::optional<LoginSession> session;
  if (r >= 0 && id && *id && path && std::string(path) != "/") session = readSession(bus.get(), path);
  sd_bus_message_unref(reply);
  return session;
}

}  // namespace velmora::platform
