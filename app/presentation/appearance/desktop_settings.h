#pragma once

#include <memory>

#include <QObject>

#include "platform/desktop_settings.h"

namespace velmora {

// The desktop's wish for animations and its text scale, for the screens. Until the desktop has
// answered (and when it cannot), animations are on and text is at scale 1.
class DesktopSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool animationsEnabled READ animationsEnabled NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)
  Q_PROPERTY(bool read READ read NOTIFY changed)

 public:
  // Starts `source` at once; without one, the settings portal of the session bus.
  explicit DesktopSettings(std::unique_ptr<platform::DesktopSettingsSource> source = nullptr,
                           QObject* parent = nullptr);
  ~DesktopSettings() override;

  bool animationsEnabled() const { return values_.animationsEnabled; }
  double textScale() const { return values_.textScale; }
  // Whether the desktop's first answers are in.
  bool read() const { return read_; }

 signals:
  // A value changed, or the first answers came.
  void changed();

 private:
  platform::DesktopSettingsValues values_;
  bool read_ = false;
  std::unique_ptr<platform::DesktopSettingsSource> source_;
};

}  // namespace velmora
