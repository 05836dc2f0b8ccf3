#include "platform/systemd_units.h"

#include <cstdlib>
#include <memory>
#include <systemd/sd-bus.h>

namespace velmora::platform {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

std::optional<pid_t> runningServiceMainPid(const std::string& unit) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return std::nullopt;
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), 2000000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "GetUnit", &error, &reply, "s", unit.c_str());
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  const char* path = nullptr;
  std::string unitPath;
  if (sd_bus_message_read(reply, "o", &path) >= 0 && path) unitPath = path;
  sd_bus_message_unref(reply);
  if (unitPath.empty()) return std::nullopt;

  char* subState = nullptr;
  r = sd_bus_get_property_string(bus.get(), kSystemd, unitPath.c_str(), "org.freedesktop.systemd1.Unit", "SubState",
                                 &error, &subState);
  sd_bus_error_free(&error);
  if (r < 0 || !subState) return std::nullopt;
  const bool running = std::string(subState) == "running";
  free(subState);
  if (!running) return std::nullopt;
  uint32_t pid = 0;
  r = sd_bus_get_property_trivial(bus.get(), kSystemd, unitPath.c_str(), "org.freedesktop.systemd1.Service", "MainPID",
                                  &error, 'u', &pid);
  sd_bus_error_free(&error);
  if (r < 0 || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace velmora::platform
