#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/inbox/receive_folder_settings.h"

namespace velmora {

class PreferencesStore;

// One folder setting of the remote files (the download folder, or the receive folder) kept in
// the preferences store, with a system default, a folder picker, "choose" and "reset", and a
// user-facing error text. The settings screens bind to its properties.
class RemoteDownloadPreferences : public FolderPreferenceSetting {
  Q_OBJECT
  Q_PROPERTY(QString path READ pathText NOTIFY changed)
  Q_PROPERTY(bool isCustom READ isCustom NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  using Picker = std::function<QCoro::Task<std::optional<QString>>()>;
  using DefaultSource = std::function<QCoro::Task<QString>()>;

  static constexpr const char* kDownloadKey = "remote_files.download_directory";
  static constexpr const char* kInboxKey = "remote_files.inbox_directory";
  static constexpr const char* kDownloadError = "无法修改下载目录，请重试";
  static constexpr const char* kInboxError = "无法修改默认接收目录，请重试";
  // No default to fall back on (no home folder, or none of the user's own): a folder must be
  // chosen.
  static constexpr const char* kNoDefault = "找不到可用的默认目录（未设置主目录），请选择一个文件夹";

  RemoteDownloadPreferences(PreferencesStore& store, Picker picker, DefaultSource defaults,
                            QString errorMessage = QString::fromUtf8(kDownloadError),
                            QString preferenceKey = QString::fromUtf8(kDownloadKey), QObject* parent = nullptr);

  // The stored folder when it is an absolute path (anything else is ignored, not removed).
  std::optional<QString> custom() const;
  // The custom folder, else the default once `initialize` read it.
  std::optional<QString> path() const;
  bool isCustom() const override { return custom().has_value(); }
  // The custom folder, else the default, else the default source asked now (not kept).
  QCoro::Task<QString> resolve();
  QCoro::Task<void> initialize();
  // A change while another runs, or after dispose, is ignored; a failure sets `error`.
  QCoro::Task<void> choose();
  QCoro::Task<void> reset();
  void dispose();

  bool saving() const { return saving_; }
  std::optional<QString> error() const { return error_; }
  const QString& preferenceKey() const { return preferenceKey_; }
  const std::optional<QString>& defaultPath() const { return defaultPath_; }

  // For the screens.
  QString pathText() const { return path().value_or(QString()); }
  QString errorText() const;
  Q_INVOKABLE void chooseFolder() override;
  Q_INVOKABLE void resetFolder() override;
  QString shownPath() const override { return pathText(); }
  bool busy() const override { return saving_; }
  QString lastError() const override { return errorText(); }

 private:
  QCoro::Task<void> edit(std::function<QCoro::Task<void>()> change);
  void notify();

  QString preferenceKey_;
  QString errorMessage_;
  PreferencesStore& store_;
  DefaultSource defaults_;
  Picker picker_;
  std::optional<QString> defaultPath_;
  bool noDefault_ = false;  // the default source gave no folder
  bool saving_ = false;
  bool disposed_ = false;
  std::optional<QString> error_;
};

}  // namespace velmora
