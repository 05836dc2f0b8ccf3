#include "presentation/appearance/desktop_settings.h"

namespace velmora {

DesktopSettings::DesktopSettings(std::unique_ptr<platform::DesktopSettingsSource> source, QObject* parent)
    : QObject(parent), source_(source ? std::move(source) : std::make_unique<platform::PortalDesktopSettings>()) {
  // The source tells nothing once it is gone, and it goes before this object does.
  source_->start({.changed =
                      [this](const platform::DesktopSettingsValues& values) {
                        if (values == values_) return;
                        values_ = values;
                        emit changed();
                      },
                  .read =
                      [this] {
                        read_ = true;
                        emit changed();
                      }});
}

DesktopSettings::~DesktopSettings() { source_.reset(); }

}  // namespace velmora
