#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "files/file_identity_stamp.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class SharePicker;

// The desktop helpers of the remote files: open a file with the desktop's handler, show an item
// in the file manager, move a shared item to the trash through the window host, the folder and
// save dialogs (the screens' picker), and the default folders.
class RemoteFilePlatform {
 public:
  using SaveDialog = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName)>;
  using Launch = std::function<bool(const QString& program, const QStringList& arguments)>;
  using Reveal = std::function<bool(const QString& path)>;

  static constexpr const char* kDownloadTitle = "选择默认下载目录";
  static constexpr const char* kInboxTitle = "选择默认接收目录";
  static constexpr const char* kSaveTitle = "另存为";
  static constexpr const char* kChannel = "com.velmora.desktop/file_drag";

  // Any part may be absent: its operation then answers false or nothing.
  RemoteFilePlatform(channels::BinaryMessenger* messenger, SharePicker* picker, SaveDialog saveDialog = {},
                     Launch launch = {}, Reveal reveal = {});

  // A file (not a folder) at an absolute path, opened by "xdg-open" with the path as its one
  // argument, never through a shell.
  bool open(const QString& path) const;
  // Anything at an absolute path, shown selected in the file manager.
  bool reveal(const QString& path) const;
  // The window host's "recycle" with the item's identity stamp; false for a relative path (the
  // host is not asked), a platform error or a host without the method.
  QCoro::Task<bool> recycle(QString path, bool directory, FileIdentityStamp stamp) const;
  QCoro::Task<std::optional<QString>> pickDirectory() const;
  QCoro::Task<std::optional<QString>> pickInbox() const;
  QCoro::Task<std::optional<QString>> saveAs(QString suggestedName) const;

  // The XDG download folder (else ~/Downloads), made when missing; "" without a home folder,
  // when it cannot be made, or when it is not the user's own (another account owns it or may
  // write to it). Never the temporary folder.
  static QString systemDownloads();
  // The same folder, as the receive folder's default.
  static QString systemInbox();

 private:
  channels::BinaryMessenger* messenger_;
  SharePicker* picker_;
  SaveDialog saveDialog_;
  Launch launch_;
  Reveal reveal_;
};

}  // namespace velmora
