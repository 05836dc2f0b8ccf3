#include "m1/peripheral_source/block_reason.h"

#include <cstdlib>
#include <gio/gio.h>
#include <mutex>
#include <unistd.h>

namespace m1::peripheral {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

struct Session {
  GDBusConnection* bus = nullptr;
  std::string path;
};

// Found once per process; the connection stays for the run.
const Session& session() {
  static Session found;
  static std::once_flag once;
  std::call_once(once, [] {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      g_object_unref(bus);
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    found.path = path;
    found.bus = bus;
    g_variant_unref(reply);
  });
  return found;
}

std::optional<bool> session_flag(const Session& s, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.bus, kLogin, s.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kSessionInterface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> flag;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) flag = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return flag;
}

}  // namespace

std::optional<std::string> peripheral_block_reason() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "secure_desktop";
  const Session& s = session();
  if (!s.bus) return std::nullopt;
  if (session_flag(s, "Active") == false) return "console_disconnected";
  if (session_flag(s, "LockedHint") == true) return "session_locked";
  return std::nullopt;
}

struct SessionWatch::State {
  std::function<void(const std::string&)> on_reason;
  guint lock_id = 0;
  guint changed_id = 0;
};

SessionWatch::SessionWatch(std::function<void(const std::string&)> on_reason) : state_(new State) {
  state_->on_reason = std::move(on_reason);
  const Session& s = session();
  if (!s.bus) return;
  state_->lock_id = g_dbus_connection_signal_subscribe(
      s.bus, kLogin, kSessionInterface, "Lock", s.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer user) {
        static_cast<State*>(user)->on_reason("session_locked");
      },
      state_, nullptr);
  state_->changed_id = g_dbus_connection_signal_subscribe(
      s.bus, kLogin, "org.freedesktop.DBus.Properties", "PropertiesChanged", s.path.c_str(), kSessionInterface,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer user) {
        auto* state = static_cast<State*>(user);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        gboolean flag = FALSE;
        std::string reason;
        if (g_variant_lookup(changed, "Active", "b", &flag) && !flag) reason = "console_disconnected";
        if (reason.empty() && g_variant_lookup(changed, "LockedHint", "b", &flag) && flag) reason = "session_locked";
        g_variant_unref(changed);
        if (!reason.empty()) state->on_reason(reason);
      },
      state_, nullptr);
}

SessionWatch::~SessionWatch() {
  const Session& s = session();
  if (s.bus) {
    if (state_->lock_id) g_dbus_connection_signal_unsubscribe(s.bus, state_->lock_id);
    if (state_->changed_id) g_dbus_connection_signal_unsubscribe(s.bus, state_->changed_id);
    // A signal already queued for the main context may still name the state: it stays, inert.
    if (state_->lock_id || state_->changed_id) {
      state_->on_reason = [](const std::string&) {};
      return;
    }
  }
  delete state_;
}

}  // namespace m1::peripheral
