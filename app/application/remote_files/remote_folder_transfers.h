#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class RemoteArchiveTransfers;
class RemoteFileTransferCoordinator;
class RemoteTransferQueue;

// The transfer coordinator's operations a folder transfer runs each of its files through (the
// coordinator itself behind `RemoteFolderTransfers(RemoteFileTransferCoordinator&)`).
class FolderTransferCoordinator {
 public:
  virtual ~FolderTransferCoordinator() = default;
  virtual RemoteTransferQueue& queue() = 0;
  // Nothing: no archive road is offered.
  virtual RemoteArchiveTransfers* archives() = 0;
  virtual QCoro::Task<std::filesystem::path> downloadDirectory() = 0;
  // One file into `exactPath` (a free numbered variant when `rename`), cancelled with `batch`.
  virtual QCoro::Task<std::optional<std::filesystem::path>> download(RemoteComputerFileDevice device,
                                                                     RemoteComputerFileEntry entry, bool rename,
                                                                     std::optional<std::filesystem::path> exactPath,
                                                                     std::shared_ptr<RemoteFileCancellation> batch,
                                                                     bool transitory) = 0;
  virtual QCoro::Task<std::optional<QString>> upload(RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                                     QString destinationPath, std::filesystem::path localPath,
                                                     RemoteTransferConflictPolicy policy,
                                                     std::shared_ptr<RemoteFileCancellation> batch) = 0;
  // An empty folder on the receiver; the name it chose.
  virtual QCoro::Task<QString> createDirectory(ShareCopyTarget target, QString name,
                                               RemoteTransferConflictPolicy policy,
                                               std::shared_ptr<RemoteFileCancellation> cancellation) = 0;
};

// A remote folder tree read for a download: local relative folders ("/" separated, each before
// its own sub-folders) and the files with their local names.
struct RemoteFolderTree {
  struct File {
    RemoteComputerFileEntry entry;
    std::string name;
    std::string parent;  // "" for the top folder
  };
  std::vector<std::string> directories;
  std::vector<File> files;
};

// Folders of another computer's share downloaded here, and local folders uploaded into its
// shares, file by file as a named batch of the transfer queue when no archive road takes them.
// A download is assembled in a hidden staging folder and appears under its final name only
// complete. Tree walks are bounded (1,000 folders, 1,000 files, 32 levels, remote paths of
// 1,000 characters); upload files over 16 GiB are left out and counted. UI thread; cheap, one
// per operation.
class RemoteFolderTransfers {
 public:
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kMaxFolders = 1000;
  static constexpr std::size_t kMaxFiles = 1000;
  static constexpr int kMaxRemotePath = 1000;
  static constexpr std::int64_t kMaxUploadFile = 17179869184LL;

  explicit RemoteFolderTransfers(RemoteFileTransferCoordinator& coordinator);
  explicit RemoteFolderTransfers(FolderTransferCoordinator& roads) : coordinator_(roads) {}

  // The path of the downloaded folder. With `exactTarget` its last component names the folder
  // and a taken name is asked about; otherwise the display name, made safe, under
  // `targetParent` or the download folder.
  QCoro::Task<std::filesystem::path> download(std::shared_ptr<RemoteFilesGateway> api, RemoteComputerFileDevice device,
                                              RemoteComputerFolder folder,
                                              std::shared_ptr<RemoteFileCancellation> outer,
                                              std::optional<std::filesystem::path> targetParent,
                                              std::optional<std::filesystem::path> exactTarget, QString displayName,
                                              RemoteTransferConflictPolicy policy, QString relativePath);
  // The outcome's message; an upload that left files behind fails with its summary.
  QCoro::Task<QString> upload(RemoteComputerFileDevice device, RemoteComputerFolder folder,
                              std::shared_ptr<RemoteFileCancellation> cancellation, QString destinationPath,
                              std::filesystem::path localFolder, RemoteTransferConflictPolicy policy);
  static QCoro::Task<RemoteFolderTree> readTree(std::shared_ptr<RemoteFilesGateway> api,
                                                RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                                QString relativePath,
                                                std::shared_ptr<RemoteFileCancellation> cancellation);

  // The safe local name of a transferred folder.
  static std::string transferDirectoryName(std::string_view name);
  // A new empty folder named `wanted` or its first free numbered variant inside `parent`; a lock
  // file per candidate makes concurrent reservations of one name exclusive, across processes.
  static std::filesystem::path reserveTransferDirectory(const std::filesystem::path& parent, const std::string& wanted);

  // `wanted`, or its first numbered variant whose lower-cased form is not in `taken`; the
  // answer's lower-cased form is added.
  static std::string uniqueName(std::set<QString>& taken, const std::string& wanted);

 private:
  std::shared_ptr<FolderTransferCoordinator> owned_;
  FolderTransferCoordinator& coordinator_;
};

}  // namespace velmora
