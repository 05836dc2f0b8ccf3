#include "application/remote_files/remote_download_preferences.h"

#include <stdexcept>

#include <QDir>

#include "core/async.h"
#include "data/storage/preferences_store.h"

namespace velmora {

RemoteDownloadPreferences::RemoteDownloadPreferences(PreferencesStore& store, Picker picker, DefaultSource defaults,
                                                     QString errorMessage, QString preferenceKey, QObject* parent)
    : FolderPreferenceSetting(parent),
      preferenceKey_(std::move(preferenceKey)),
      errorMessage_(std::move(errorMessage)),
      store_(store),
      defaults_(std::move(defaults)),
      picker_(std::move(picker)) {}

std::optional<QString> RemoteDownloadPreferences::custom() const {
  const std::optional<std::string> stored = store_.getString(preferenceKey_.toStdString());
  if (!stored) return std::nullopt;
  const QString text = QString::fromStdString(*stored);
  if (text.isEmpty() || !QDir::isAbsolutePath(text)) return std::nullopt;
  return text;
}

std::optional<QString> RemoteDownloadPreferences::path() const {
  if (auto chosen = custom()) return chosen;
  return defaultPath_;
}

QCoro::Task<QString> RemoteDownloadPreferences::resolve() {
  if (auto chosen = path()) {
    QString value = *chosen;
    co_return value;
  }
  QString value = co_await defaults_();
  co_return value;
}

QCoro::Task<void> RemoteDownloadPreferences::initialize() {
  QString value = co_await defaults_();
  if (value.isEmpty()) {
    defaultPath_.reset();
    noDefault_ = true;
  } else {
    defaultPath_ = value;
    noDefault_ = false;
  }
  if (!disposed_) emit changed();
}

QString RemoteDownloadPreferences::errorText() const {
  if (error_) return *error_;
  if (noDefault_ && !custom()) return QString::fromUtf8(kNoDefault);
  return QString();
}

void RemoteDownloadPreferences::notify() {
  if (!disposed_) emit changed();
}

QCoro::Task<void> RemoteDownloadPreferences::edit(std::function<QCoro::Task<void>()> change) {
  if (saving_ || disposed_) co_return;
  saving_ = true;
  error_.reset();
  notify();
  bool failed = false;
  try {
    co_await change();
  } catch (...) {
    failed = true;
  }
  if (failed) error_ = errorMessage_;
  saving_ = false;
  notify();
}

QCoro::Task<void> RemoteDownloadPreferences::choose() {
  std::function<QCoro::Task<void>()> change = [this]() -> QCoro::Task<void> {
    const std::optional<QString> picked = co_await picker_();
    if (disposed_ || !picked) co_return;
    if (!QDir::isAbsolutePath(*picked) || !store_.setString(preferenceKey_.toStdString(), picked->toStdString())) {
      throw std::runtime_error("Download directory was not saved");
    }
  };
  co_await edit(std::move(change));
}

QCoro::Task<void> RemoteDownloadPreferences::reset() {
  std::function<QCoro::Task<void>()> change = [this]() -> QCoro::Task<void> {
    if (!store_.remove(preferenceKey_.toStdString())) throw std::runtime_error("Download directory could not be reset");
    co_return;
  };
  co_await edit(std::move(change));
}

void RemoteDownloadPreferences::dispose() {
  disposed_ = true;
  disconnect(this, &RemoteDownloadPreferences::changed, nullptr, nullptr);
}

void RemoteDownloadPreferences::chooseFolder() { detach(choose()); }
void RemoteDownloadPreferences::resetFolder() { detach(reset()); }

}  // namespace velmora
