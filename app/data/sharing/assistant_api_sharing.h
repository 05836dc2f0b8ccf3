#pragma once

#include "data/service/assistant_api.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/sharing/computer_manifest.h"
#include "domain/sharing/folder_gateway.h"

namespace velmora {

// The shared-pool publishing calls of the service API: folder and file records, and manifests
// in a begin, batch, commit (or abort) sequence. Each call uses the API client's current HTTP
// client, so it carries the token of the session current when it is made.
class SharingApi : public FolderGateway, public ComputerManifestSyncGateway {
 public:
  static constexpr int kNameLimit = 120;

  explicit SharingApi(AssistantHttpClientProvider client, SharedFileResolver resolver = SharedFileResolver());

  QCoro::Task<void> upsertFolder(QString deviceId, SharedFolder share) override;
  QCoro::Task<void> deleteFolder(QString deviceId, QString localId) override;
  QCoro::Task<std::int64_t> publishFile(QString deviceId, SharedFolder share,
                                        std::optional<std::int64_t> targetComputerId = std::nullopt) override;
  QCoro::Task<std::int64_t> publishArchive(QString deviceId, SharedFolder share, std::int64_t targetComputerId);

  QCoro::Task<bool> beginManifestSync(QString deviceId, QString generation, std::int64_t itemCount, QString localId,
                                      QString manifestHash, std::int64_t totalBytes) override;
  QCoro::Task<void> uploadManifestBatch(QString deviceId, std::vector<ComputerFilePayload> entries, QString generation,
                                        QString localId) override;
  QCoro::Task<void> commitManifestSync(QString deviceId, QString generation, QString localId) override;
  QCoro::Task<void> abortManifestSync(QString deviceId, QString generation, QString localId) override;

 private:
  AssistantHttpClientProvider client_;
  SharedFileResolver resolver_;
};

// The first 120 code points of a name; a surrogate pair is never split.
QString cutName(const QString& name, int limit = SharingApi::kNameLimit);
// The reply's data.folder.id, read leniently.
std::int64_t readFolderId(const AssistantHttpResponse& response, const QString& path);
// data.unchanged: missing or null is false; another type fails.
bool readUnchanged(const AssistantHttpResponse& response, const QString& path);

}  // namespace velmora
