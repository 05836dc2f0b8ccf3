#include "platform/session_monitor.h"

#include <cstdlib>
#include <gio/gio.h>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 1500;

// Whether a signal's arguments begin with values of these types (more may follow).
bool beginsWith(GVariant* parameters, std::initializer_list<const GVariantType*> types) {
  if (g_variant_n_children(parameters) < types.size()) return false;
  size_t index = 0;
  for (const GVariantType* type : types) {
    GVariant* child = g_variant_get_child_value(parameters, index++);
    const bool matches = g_variant_is_of_type(child, type);
    g_variant_unref(child);
    if (!matches) return false;
  }
  return true;
}

}  // namespace

// The connection of its own (a bus that goes away ends the events, never the program) and the
// subscriptions on it.
struct LogindSessionMonitor::Bus {
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
  Events events;
  std::string sessionPath;

  ~Bus() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // A copy runs: the event may end the monitor that holds it.
  static void emit(std::function<void()> event) {
    if (event) event();
  }

  void subscribe(const char* path, const char* interface, const char* member, GDBusSignalCallback callback) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kService, interface, member, path, nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  // The bus daemon answers messages of one connection in order: after this round trip it has
  // every match rule sent before (and GIO knows logind's owner), so no signal sent from now on
  // is missed.
  void settle() {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  // The session's object path from a Manager call, or empty.
  std::string call(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kService, kManagerPath, kManager, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return {};
    std::string path;
    if (beginsWith(reply, {G_VARIANT_TYPE_OBJECT_PATH})) {
      GVariant* child = g_variant_get_child_value(reply, 0);
      path = g_variant_get_string(child, nullptr);
      g_variant_unref(child);
    }
    g_variant_unref(reply);
    return path;
  }

  std::string findSession() {
    std::string path = call("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())));
    if (path.empty()) {
      const char* id = std::getenv("XDG_SESSION_ID");
      if (id && *id && g_utf8_validate(id, -1, nullptr)) path = call("GetSession", g_variant_new("(s)", id));
    }
    return path;
  }

  static void onLock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer self) {
    emit(static_cast<Bus*>(self)->events.locked);
  }
  static void onUnlock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    emit(static_cast<Bus*>(self)->events.unlocked);
  }
  static void onPrepareForShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self) {
    if (!beginsWith(parameters, {G_VARIANT_TYPE_BOOLEAN})) return;
    GVariant* start = g_variant_get_child_value(parameters, 0);
    const bool starting = g_variant_get_boolean(start);
    g_variant_unref(start);
    if (starting) emit(static_cast<Bus*>(self)->events.ending);
  }
  static void onSessionRemoved(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    if (!beginsWith(parameters, {G_VARIANT_TYPE_STRING, G_VARIANT_TYPE_OBJECT_PATH})) return;
    GVariant* removed = g_variant_get_child_value(parameters, 1);
    const bool ours = bus->sessionPath == g_variant_get_string(removed, nullptr);
    g_variant_unref(removed);
    if (ours) emit(bus->events.ending);
  }
};

LogindSessionMonitor::LogindSessionMonitor(std::string busAddress) : busAddress_(std::move(busAddress)) {}

LogindSessionMonitor::~LogindSessionMonitor() = default;

bool LogindSessionMonitor::start(Events events) {
  bus_.reset();
  sessionPath_.clear();
  auto bus = std::make_unique<Bus>();
  bus->events = std::move(events);
  GError* error = nullptr;
  gchar* address = busAddress_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                       : g_strdup(busAddress_.c_str());
  if (error) g_clear_error(&error);
  if (address) {
    bus->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_clear_error(&error);
    g_free(address);
  }
  if (!bus->connection) return false;
  bus_ = std::move(bus);
  bus_->subscribe(kManagerPath, kManager, "PrepareForShutdown", &Bus::onPrepareForShutdown);
  bus_->subscribe(kManagerPath, kManager, "SessionRemoved", &Bus::onSessionRemoved);
  bus_->sessionPath = bus_->findSession();
  sessionPath_ = bus_->sessionPath;
  if (!sessionPath_.empty()) {
    bus_->subscribe(sessionPath_.c_str(), kSession, "Lock", &Bus::onLock);
    bus_->subscribe(sessionPath_.c_str(), kSession, "Unlock", &Bus::onUnlock);
  }
  bus_->settle();
  return !sessionPath_.empty();
}

}  // namespace velmora::platform
