#pragma once

#include <filesystem>
#include <string>

#include "files/shared_archive_limits.h"
#include "transport/p2p/p2p_transfer_source.h"

namespace velmora {

// A shared folder as one archive stream: "archive_meta" from the scan, the encoder's stream
// regathered into full 49,152-byte frames (the last may be shorter), and "done" with the
// archive's digest, file count and byte total. The folder is opened below the share's root
// without passing a link and scanned from that descriptor, as the LAN server does.
class P2PDirectoryArchive : public P2PTransferSource {
 public:
  P2PDirectoryArchive(QString name, std::filesystem::path root, std::string relative = {},
                      SharedArchiveLimits limits = SharedArchiveLimits::standard())
      : name_(std::move(name)), root_(std::move(root)), relative_(std::move(relative)), limits_(limits) {}

  Kind kind() const override { return Kind::directoryArchive; }
  QString name() const override { return name_; }
  QCoro::Task<P2PJson> stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                              P2PSendOperations operations) override;

 private:
  QString name_;
  std::filesystem::path root_;
  std::string relative_;
  SharedArchiveLimits limits_;
};

}  // namespace velmora
