#include "application/remote_files/remote_file_platform.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "channels/method_channel.h"
#include "data/sharing/local_folder_catalog.h"
#include "platform/file_manager.h"

namespace velmora {

namespace {

bool startDetached(const QString& program, const QStringList& arguments) {
  qint64 pid = 0;
  return QProcess::startDetached(program, arguments, QString(), &pid) && pid > 0;
}

QString home() { return QString::fromLocal8Bit(qgetenv("HOME")); }

// The user's configured download folder, when it is one of their own (not the home folder).
QString xdgDownloads() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty() || QDir::cleanPath(folder) == QDir::cleanPath(home())) return {};
  return QDir::cleanPath(folder);
}

// The XDG download folder (else ~/Downloads), made when missing. Never a folder that other
// accounts may write to (the temporary folder, say): they could read, replace or plant files
// there under the names of the user's downloads.
QString ownDownloads() {
  const QString homeFolder = home();
  if (homeFolder.isEmpty() || !QDir::isAbsolutePath(homeFolder)) return {};
  QStringList candidates;
  if (const QString configured = xdgDownloads(); !configured.isEmpty()) candidates << configured;
  candidates << QDir(homeFolder).filePath(QStringLiteral("Downloads"));
  for (const QString& folder : candidates) {
    if (!QDir().mkpath(folder)) continue;
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if ((info.st_mode & S_IWOTH) != 0 || info.st_uid != ::getuid()) continue;
    return folder;
  }
  return {};
}

}  // namespace

RemoteFilePlatform::RemoteFilePlatform(channels::BinaryMessenger* messenger, SharePicker* picker, SaveDialog saveDialog,
                                       Launch launch, Reveal reveal)
    : messenger_(messenger),
      picker_(picker),
      saveDialog_(std::move(saveDialog)),
      launch_(launch ? std::move(launch) : Launch(startDetached)),
      reveal_(reveal ? std::move(reveal) : Reveal([](const QString& path) {
        return platform::revealInFileManager(path.toStdString(), true);
      })) {}

bool RemoteFilePlatform::open(const QString& path) const {
  const QFileInfo info(path);
  if (!QDir::isAbsolutePath(path) || !info.exists() || info.isDir()) return false;
  return launch_(QStringLiteral("xdg-open"), {path});
}

bool RemoteFilePlatform::reveal(const QString& path) const {
  if (!QDir::isAbsolutePath(path)) return false;
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return false;
  reveal_(path);
  return true;
}

QCoro::Task<bool> RemoteFilePlatform::recycle(QString path, bool directory, FileIdentityStamp stamp) const {
  if (!QDir::isAbsolutePath(path) || !messenger_) co_return false;
  channels::MethodChannel channel(*messenger_, kChannel);
  channels::EncodableMap arguments = {
      {channels::EncodableValue("path"), channels::EncodableValue(path.toStdString())},
      {channels::EncodableValue("directory"), channels::EncodableValue(directory)},
      {channels::EncodableValue("volume"), channels::EncodableValue(static_cast<std::int64_t>(stamp.volume))},
      {channels::EncodableValue("inode"), channels::EncodableValue(static_cast<std::int64_t>(stamp.inode))},
      {channels::EncodableValue("size"), channels::EncodableValue(static_cast<std::int64_t>(stamp.size))},
      // 100-ns ticks since 1601, as the host's stamps are written.
      {channels::EncodableValue("modified"),
       channels::EncodableValue(static_cast<std::int64_t>((stamp.modified + 11'644'473'600LL) * 10'000'000LL +
                                                          stamp.modifiedFraction / 100))},
      {channels::EncodableValue("modifiedFraction"), channels::EncodableValue(static_cast<std::int64_t>(0))},
  };
  const channels::MethodResponse response =
      co_await channel.respond("recycle", channels::EncodableValue(std::move(arguments)));
  co_return response.kind == channels::MethodResponse::Kind::kSuccess&& response.value.is<bool>() &&
      response.value.as<bool>();
}

QCoro::Task<std::optional<QString>> RemoteFilePlatform::pickDirectory() const {
  if (!picker_) co_return std::nullopt;
  std::optional<QString> picked = co_await picker_->pickFolder(QString::fromUtf8(kDownloadTitle));
  co_return picked;
}

QCoro::Task<std::optional<QString>> RemoteFilePlatform::pickInbox() const {
  if (!picker_) co_return std::nullopt;
  std::optional<QString> picked = co_await picker_->pickFolder(QString::fromUtf8(kInboxTitle));
  co_return picked;
}

QCoro::Task<std::optional<QString>> RemoteFilePlatform::saveAs(QString suggestedName) const {
  if (!saveDialog_) co_return std::nullopt;
  std::optional<QString> picked = co_await saveDialog_(std::move(suggestedName));
  co_return picked;
}

QString RemoteFilePlatform::systemDownloads() { return ownDownloads(); }

QString RemoteFilePlatform::systemInbox() { return ownDownloads(); }

}  // namespace velmora
