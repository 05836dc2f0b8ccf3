#pragma once

// The receiving end of a file, folder or thumbnail session on an offering connection: the first
// control message, the payload with its acknowledgements, and "done"; and the receivers that
// store a whole file (staging, size and SHA-256, commit) or decode a folder's archive stream.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/p2p/remote_p2p_connection.h"
#include "core/clock.h"
#include "files/shared_archive_codec.h"

namespace velmora {

class RemoteDownloadTarget;
class RemoteFileCancellation;
class TransferObserver;

class P2PWireReader {
 public:
  static constexpr std::int64_t kAckStep = 196608;
  static constexpr std::int64_t kWideAckStep = 524288;
  static constexpr std::chrono::milliseconds kWideAckInterval{50};

  P2PWireReader(std::shared_ptr<RemoteP2PChannel> channel, std::shared_ptr<RemoteFileCancellation> cancellation,
                std::chrono::milliseconds idleLimit, std::int64_t expectedTotal, Clock& clock = Clock::instance());

  // The first control message, which must be of this type. RemoteFileCancelled when cancelled.
  QCoro::Task<P2PJson> metadata(std::string expectedType);
  // The first acknowledgement, when the sender offered the wide window.
  void begin();
  // The next payload bytes (frames merged by the connection may come as one chunk); nothing
  // once "done" was read or the token is cancelled. `progress` gets the received count.
  QCoro::Task<std::optional<QByteArray>> next(std::function<void(std::int64_t)> progress = {});
  // Stops reading frames.
  void close() { closed_ = true; }

  const std::optional<P2PJson>& done() const { return done_; }
  std::int64_t received() const { return received_; }

 private:
  QCoro::Task<std::optional<RemoteP2PFrame>> nextFrame();
  P2PJson control(const RemoteP2PFrame& frame) const;
  void acknowledge();

  std::shared_ptr<RemoteP2PChannel> channel_;
  std::shared_ptr<RemoteFileCancellation> cancellation_;
  std::chrono::milliseconds idle_;
  std::int64_t expected_;
  Clock& clock_;
  QDateTime started_;
  bool flow2_ = false;
  std::int64_t received_ = 0;
  std::int64_t acknowledged_ = 0;
  qint64 lastAckMs_ = 0;
  std::optional<P2PJson> done_;
  bool closed_ = false;
};

// Writes the chunks that `input` gives into `target` (which must exist as a regular file; it is
// opened without following links and emptied) and hashes them, in a background worker, one chunk
// per request. Returns the SHA-256 in lower-case hex.
QCoro::Task<std::string> receiveP2PFile(std::filesystem::path target,
                                        std::function<QCoro::Task<std::optional<QByteArray>>()> input,
                                        std::shared_ptr<RemoteFileCancellation> cancellation);

// A remote file as a P2P download names it.
struct RemoteP2PFileEntry {
  RemoteP2PTarget target;
  std::int64_t size = 0;
};

// One whole remote file into a staging file beside its target, checked and committed; the
// session is reported "ready" once the file is in place.
class RemoteP2PReceive {
 public:
  static constexpr std::chrono::seconds kIdle{25};
  static constexpr std::chrono::seconds kConfirmBound{2};

  RemoteP2PReceive(RemoteP2PConnector& connector, TransferObserver* observer, Clock& clock = Clock::instance())
      : connector_(connector), observer_(observer), clock_(clock) {}

  // The path of the stored file.
  QCoro::Task<std::filesystem::path> run(QString transferId, std::shared_ptr<RemoteP2PSignaling> signaling,
                                         RemoteP2PFileEntry entry, RemoteDownloadTarget target,
                                         std::shared_ptr<RemoteFileCancellation> cancellation);

 private:
  QCoro::Task<void> receive(QString transferId, std::shared_ptr<RemoteP2PChannel> channel,
                            std::filesystem::path staging, std::int64_t size,
                            std::shared_ptr<RemoteFileCancellation> cancellation);

  RemoteP2PConnector& connector_;
  TransferObserver* observer_;
  Clock& clock_;
};

// One remote folder as an archive stream decoded into a directory, counts and digest checked.
class RemoteP2PArchive {
 public:
  static constexpr std::chrono::seconds kIdle{25};
  static constexpr std::int64_t kDefaultLimit = 34359738368LL;
  static constexpr std::int64_t kHeaderRoom = 176160768LL;
  static constexpr std::chrono::seconds kConfirmBound{5};

  using Counts = std::function<void(std::int64_t files, std::int64_t bytes)>;
  // Runs once the directory is complete, before the other side hears "received".
  using Completion = std::function<QCoro::Task<void>(ArchiveSummary)>;

  RemoteP2PArchive(RemoteP2PConnector& connector, Clock& clock = Clock::instance())
      : connector_(connector), clock_(clock) {}

  QCoro::Task<ArchiveSummary> receive(std::shared_ptr<RemoteFileCancellation> cancellation,
                                      std::shared_ptr<RemoteP2PSignaling> signaling, RemoteP2PTarget folder,
                                      std::optional<std::int64_t> expectedBytes, std::filesystem::path directory,
                                      Counts totals, Counts progress, Completion completion);

 private:
  QCoro::Task<ArchiveSummary> receiveBody(std::shared_ptr<RemoteP2PChannel> channel, std::filesystem::path directory,
                                          std::shared_ptr<RemoteFileCancellation> cancellation, Counts totals,
                                          Counts progress, std::optional<std::int64_t> expectedBytes);

  RemoteP2PConnector& connector_;
  Clock& clock_;
};

// The message a failed receiver reports with: a transfer failure's own, else the fallback.
QString p2pReportMessage(const std::exception_ptr& failure, const char* fallback);

}  // namespace velmora
