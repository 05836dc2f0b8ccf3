#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

// What the desktop asks of the screens: whether they may animate, and by how much text grows.
struct DesktopSettingsValues {
  bool animationsEnabled = true;
  double textScale = 1.0;

  friend bool operator==(const DesktopSettingsValues&, const DesktopSettingsValues&) = default;
};

// Where the values come from; tests put their own in its place.
class DesktopSettingsSource {
 public:
  struct Events {
    // The values after each change, on the starting thread's loop.
    std::function<void(const DesktopSettingsValues&)> changed;
    // The first reads are answered (values or errors); comes once, after their `changed`.
    std::function<void()> read;
  };

  virtual ~DesktopSettingsSource() = default;
  // Reads the values without blocking and follows their changes. Until the answers come, and
  // for every value that cannot be read, the defaults hold. No event comes once it is gone.
  virtual void start(Events events) = 0;
  virtual DesktopSettingsValues values() const = 0;
};

// org.freedesktop.portal.Settings: Read of "enable-animations" and "text-scaling-factor" in
// "org.gnome.desktop.interface", then its SettingChanged signals (only from the portal's owner).
// A scale outside what the desktop allows (0.5 to 3) is held to that range. Answers and signals
// are dispatched by the GLib main context of the starting thread, which Qt's loop runs.
class PortalDesktopSettings : public DesktopSettingsSource {
 public:
  // On the session bus, or on the bus at `busAddress` (a D-Bus address) when one is given. The
  // session bus is only the one named by DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus: no
  // bus is started for it.
  explicit PortalDesktopSettings(std::string busAddress = {});
  ~PortalDesktopSettings() override;
  PortalDesktopSettings(const PortalDesktopSettings&) = delete;
  PortalDesktopSettings& operator=(const PortalDesktopSettings&) = delete;

  void start(Events events) override;
  DesktopSettingsValues values() const override;

 private:
  struct Bus;

  std::string busAddress_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace velmora::platform
