#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/inbox/receive_folder_settings.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "core/broadcast.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

// One file or folder that arrived in the receive folder.
struct InboxArrival {
  QString name;
  QString path;
  QString sender;
};

// The default receive folder: where it is (a preference), whether it can be used, whether a
// share covers it (everything received would then be published through that share; a share
// inside it is fine), and the arrivals in it. Paths compare exactly after normalisation (Linux
// paths are case-sensitive), and a share that reaches the folder or one of its ancestors under
// another name (a link) is found by the file system's identity of the two.
class DeviceInbox : public DeviceInboxStatus {
  Q_OBJECT
  Q_PROPERTY(int availability READ availabilityValue NOTIFY changed)

 public:
  using Folders = std::function<std::vector<SharedFolder>()>;

  static constexpr const char* kAvailableWord = "device_inbox_v1";
  static constexpr const char* kOverlapWord = "device_inbox_overlap_v1";

  // Owns the preference and disposes it with itself.
  DeviceInbox(std::unique_ptr<RemoteDownloadPreferences> preferences, Folders folders,
              SharedFileResolver resolver = SharedFileResolver(), QObject* parent = nullptr);
  ~DeviceInbox() override;

  // Inspects now, publishes the state, and answers the heartbeat's word (or nothing).
  QCoro::Task<std::optional<QString>> checkCapability();
  // The canonical receive folder while it is available.
  QCoro::Task<std::optional<QString>> resolve();
  std::optional<QString> resolveNow();
  bool retains(const QString& root);
  bool acceptsArrival(const InboxItem& item);
  bool permitsPublicShare(const QString& path, SharedEntryKind kind);
  void received(const QString& path, const QString& sender);
  [[nodiscard]] Broadcast<InboxArrival>::Subscription listenArrivals(
      std::function<void(const InboxArrival&)> listener) {
    return arrivals_.listen(std::move(listener));
  }
  void refresh();
  void dispose();

  InboxAvailability availability() const override { return availability_; }
  // Files saved into the receive folder, for the screens' notices.
  Broadcast<UploadReceipt>& receipts() override { return receipts_; }
  int availabilityValue() const { return static_cast<int>(availability_); }
  RemoteDownloadPreferences& preferences() { return *preferences_; }
  int generation() const { return generation_; }

 private:
  struct Inspection {
    InboxAvailability state = InboxAvailability::inaccessible;
    std::optional<QString> path;
  };
  Inspection inspect(const std::optional<QString>& chosen);
  bool coversInbox(const std::string& receive, const std::string& share, SharedEntryKind kind) const;
  static bool identicalAncestor(const std::string& share, const std::string& receive);
  static std::string comparisonPath(const std::string& path);
  void publish(InboxAvailability state);

  std::unique_ptr<RemoteDownloadPreferences> preferences_;
  Folders folders_;
  SharedFileResolver resolver_;
  Broadcast<InboxArrival> arrivals_;
  Broadcast<UploadReceipt> receipts_;
  InboxAvailability availability_ = InboxAvailability::checking;
  int generation_ = 0;
  bool disposed_ = false;
  std::optional<QString> lastInputs_;
  QMetaObject::Connection preferenceListener_;
};

}  // namespace velmora
