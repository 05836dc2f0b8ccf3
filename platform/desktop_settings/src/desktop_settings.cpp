#include "platform/desktop_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gio/gio.h>
#include <sys/stat.h>

namespace velmora::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kScaleKey = "text-scaling-factor";
// An activated portal may take its time; nothing waits for the answer.
constexpr int kReadTimeoutMs = 10000;
// The range the desktop's own schema allows.
constexpr double kMinScale = 0.5;
constexpr double kMaxScale = 3.0;

enum Key { kAnimations, kScale, kKeys };

std::string sessionBusAddress() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named && *named) return named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string path = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Read answers a variant holding the value's variant (older portals: the value's variant).
GVariant* unwrapped(GVariant* value) {
  g_variant_ref(value);
  for (int depth = 0; depth < 4 && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

}  // namespace

struct PortalDesktopSettings::Bus {
  // One read on its way. A cancelled cancellable says the Bus is gone: nothing of it is touched.
  struct Call {
    Bus* bus;
    Key key;
    GCancellable* cancellable;
    ~Call() { g_object_unref(cancellable); }
  };

  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint subscription = 0;
  Events events;
  DesktopSettingsValues values;
  // A signal for the key came: any answer still on its way is older.
  bool heard[kKeys] = {false, false};
  int pending = 0;

  ~Bus() {
    g_cancellable_cancel(cancellable);
    if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(cancellable);
  }

  bool gone() const { return g_cancellable_is_cancelled(cancellable); }

  // Whether the values changed.
  bool apply(Key key, GVariant* value) {
    DesktopSettingsValues next = values;
    if (key == kAnimations && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      next.animationsEnabled = g_variant_get_boolean(value);
    } else if (key == kScale && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
      const double scale = g_variant_get_double(value);
      if (std::isfinite(scale)) next.textScale = std::clamp(scale, kMinScale, kMaxScale);
    }
    if (next == values) return false;
    values = next;
    return true;
  }

  // A copy runs: the event may end the source that holds it. Answers whether this Bus lives on.
  bool emitChanged() {
    GCancellable* alive = G_CANCELLABLE(g_object_ref(cancellable));
    if (auto changed = events.changed) changed(values);
    const bool lives = !g_cancellable_is_cancelled(alive);
    g_object_unref(alive);
    return lives;
  }

  void read(Key key) {
    ++pending;
    auto* call = new Call{this, key, G_CANCELLABLE(g_object_ref(cancellable))};
    g_dbus_connection_call(connection, kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kNamespace, key == kAnimations ? kAnimationsKey : kScaleKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, cancellable, &Bus::onRead,
                           call);
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error) g_error_free(error);
    if (g_cancellable_is_cancelled(call->cancellable)) {
      if (reply) g_variant_unref(reply);
      return;
    }
    Bus* bus = call->bus;
    --bus->pending;
    bool changed = false;
    if (reply) {
      GVariant* child = g_variant_get_child_value(reply, 0);
      GVariant* value = unwrapped(child);
      if (!bus->heard[call->key]) changed = bus->apply(call->key, value);
      g_variant_unref(value);
      g_variant_unref(child);
      g_variant_unref(reply);
    }
    if (changed && !bus->emitChanged()) return;
    if (bus->pending == 0) {
      if (auto read = bus->events.read) read();
    }
  }

  static void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* space = nullptr;
    const gchar* name = nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(parameters, "(&s&sv)", &space, &name, &boxed);
    Key key = kKeys;
    if (g_strcmp0(space, kNamespace) == 0) {
      if (g_strcmp0(name, kAnimationsKey) == 0) key = kAnimations;
      if (g_strcmp0(name, kScaleKey) == 0) key = kScale;
    }
    bool changed = false;
    if (key != kKeys) {
      bus->heard[key] = true;
      GVariant* value = unwrapped(boxed);
      changed = bus->apply(key, value);
      g_variant_unref(value);
    }
    g_variant_unref(boxed);
    if (changed) bus->emitChanged();
  }
};

PortalDesktopSettings::PortalDesktopSettings(std::string busAddress) : busAddress_(std::move(busAddress)) {}

PortalDesktopSettings::~PortalDesktopSettings() = default;

DesktopSettingsValues PortalDesktopSettings::values() const { return bus_ ? bus_->values : DesktopSettingsValues{}; }

void PortalDesktopSettings::start(Events events) {
  bus_.reset();
  auto bus = std::make_unique<Bus>();
  bus->events = std::move(events);
  const std::string address = busAddress_.empty() ? sessionBusAddress() : busAddress_;
  if (!address.empty()) {
    GError* error = nullptr;
    bus->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_clear_error(&error);
  }
  bus_ = std::move(bus);
  if (!bus_->connection) {
    // No bus: the defaults are all there is.
    if (auto read = bus_->events.read) read();
    return;
  }
  // Subscribed before the reads leave: no change after their answers is missed.
  bus_->subscription = g_dbus_connection_signal_subscribe(bus_->connection, kPortal, kSettings, "SettingChanged",
                                                          kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &Bus::onSettingChanged, bus_.get(), nullptr);
  bus_->read(kAnimations);
  bus_->read(kScale);
}

}  // namespace velmora::platform
