#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/remote_files/share_upload_roads.h"
#include "domain/session/assistant_scope.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class FolderCatalog;
class SharingApi;

// Publishes a temporary source share for the one computer that may fetch it; the service's
// folder id of the record.
class OutboundPublisher {
 public:
  virtual ~OutboundPublisher() = default;
  virtual QCoro::Task<std::int64_t> publishFile(QString deviceId, SharedFolder share,
                                                std::int64_t targetComputerId) = 0;
  virtual QCoro::Task<std::int64_t> publishArchive(QString deviceId, SharedFolder share,
                                                   std::int64_t targetComputerId) = 0;
};

// The publisher over whichever sharing client is current when a call is made.
class RuntimeFilePublisher final : public OutboundPublisher {
 public:
  explicit RuntimeFilePublisher(std::function<SharingApi&()> api) : api_(std::move(api)) {}
  QCoro::Task<std::int64_t> publishFile(QString deviceId, SharedFolder share, std::int64_t targetComputerId) override;
  QCoro::Task<std::int64_t> publishArchive(QString deviceId, SharedFolder share,
                                           std::int64_t targetComputerId) override;

 private:
  std::function<SharingApi&()> api_;
};

// The temporary shares of copies that the receiving computer pulls. A source is served on every
// road from before its publication until its copy ended, then withdrawn at the service (while
// the same account is signed in) and forgotten, whatever the outcome. UI thread only.
class RuntimeOutboundFileSources final : public OutboundFileSources {
 public:
  static constexpr const char* kNotRegistered = "无法登记这次复制的来源";
  static constexpr const char* kFileUnreadable = "源文件不可读取";
  static constexpr const char* kFolderUnreadable = "源目录不可读取";

  using Removed = std::function<void(const QString& localId)>;
  using Unpublish = std::function<QCoro::Task<void>(QString deviceId, QString localId)>;
  // The signed-in account, none while signed out.
  using ScopeGetter = std::function<std::optional<AssistantScope>()>;

  RuntimeOutboundFileSources(FolderCatalog& catalog, Removed onRemoved, OutboundPublisher& publisher,
                             Unpublish unpublish, ScopeGetter scope);

  QCoro::Task<QString> withFile(QString localPath, std::int64_t targetComputer, RemoteFileToken cancellation,
                                std::function<QCoro::Task<QString>(std::int64_t folderId)> body) override;
  QCoro::Task<std::optional<QString>> withArchive(QString localFolder, std::int64_t targetComputer, std::int64_t files,
                                                  std::int64_t bytes, RemoteFileToken cancellation,
                                                  ArchiveBody body) override;
  // Every source stops being served at once; the registrations still running withdraw nothing
  // at the service of an account that is gone, and forget their share themselves.
  void reset() override;

  // The sources in use, in registration order; a live view.
  const std::vector<SharedFolder>& active() const { return active_; }

 private:
  using PublishStep = std::function<QCoro::Task<std::int64_t>(AssistantScope scope, SharedFolder folder)>;
  template <typename Result>
  QCoro::Task<Result> withSource(QString path, RemoteFileToken cancellation,
                                 std::function<QCoro::Task<Result>(std::int64_t)> body, PublishStep publish);
  std::optional<std::string> currentKey() const;
  // Whether the source was still registered.
  bool remove(const QString& localId);

  FolderCatalog& catalog_;
  Removed onRemoved_;
  OutboundPublisher& publisher_;
  Unpublish unpublish_;
  ScopeGetter scope_;
  std::vector<SharedFolder> active_;
  // Cleared when this goes: a copy still waiting then ends without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~RuntimeOutboundFileSources() { *alive_ = false; }
};

}  // namespace velmora
