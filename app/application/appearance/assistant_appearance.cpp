#include "application/appearance/assistant_appearance.h"

#include "core/async.h"
#include "data/storage/preferences_store.h"

namespace velmora {

const char* themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    case ThemeMode::system:
      break;
  }
  return "system";
}

ThemeMode themeModeFromName(const std::string& name) {
  if (name == "light") return ThemeMode::light;
  if (name == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

ThemeMode AssistantAppearanceStore::read() const {
  return themeModeFromName(preferences_.getString(kThemeModeKey).value_or(""));
}

QCoro::Task<bool> AssistantAppearanceStore::write(ThemeMode mode) {
  co_return preferences_.setString(kThemeModeKey, themeModeName(mode));
}

AssistantAppearanceController::AssistantAppearanceController(ThemeMode initial, SaveCallback save, QObject* parent)
    : QObject(parent), value_(initial), save_(std::move(save)) {}

void AssistantAppearanceController::notify() { emit changed(); }

QCoro::Task<void> AssistantAppearanceController::select(ThemeMode mode) {
  if (disposed_ || saving_ || mode == value_) co_return;
  saving_ = true;
  saveFailed_ = false;
  ThemeMode previous = value_;
  value_ = mode;
  notify();
  bool stored = false;
  try {
    stored = co_await save_(mode);
  } catch (...) {
    stored = false;
  }
  saving_ = false;
  saveFailed_ = !stored;
  if (disposed_) co_return;
  if (!stored) value_ = previous;
  notify();
}

void AssistantAppearanceController::selectMode(const QString& name) {
  detach(select(themeModeFromName(name.toStdString())));
}

void AssistantAppearanceController::dispose() {
  disposed_ = true;
  disconnect(this, &AssistantAppearanceController::changed, nullptr, nullptr);
}

QCoro::Task<void> WindowAppearanceBridge::setDark(bool dark) {
  try {
    co_await channel_->call("setDark", channels::EncodableValue(dark));
  } catch (const channels::MissingPluginException&) {
  } catch (const channels::PlatformException& e) {
    if (e.code() != "dwm_unavailable") throw;
  }
}

}  // namespace velmora
