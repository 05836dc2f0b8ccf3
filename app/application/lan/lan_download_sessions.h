#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "application/transfers/transfer_observer.h"
#include "core/clock.h"
#include "domain/lan/byte_range.h"
#include "files/file_identity_stamp.h"

namespace velmora {

// The status of a served file as one request saw it.
struct LanFileStatus {
  std::filesystem::file_type type = std::filesystem::file_type::regular;
  FileIdentityStamp stamp;
};

// Same type, size, modification and change time: the file did not change in between.
bool sameLanFile(const LanFileStatus& a, const LanFileStatus& b);

// A file opened for reading one span (the file layer's descriptor, read off the UI thread).
class LanFileReader {
 public:
  virtual ~LanFileReader() = default;
  virtual QCoro::Task<void> open(std::int64_t start) = 0;    // open and move to start
  virtual QCoro::Task<QByteArray> read(std::int64_t n) = 0;  // at most n bytes; fewer at the end
  virtual void close() = 0;
};

using LanFileCheck = std::function<QCoro::Task<void>()>;

inline constexpr std::int64_t kLanFileBlock = 1 << 20;
// What a sender says when a file gives fewer bytes than its facts promised.
inline constexpr const char* kLanShortRead = "文件在传输过程中发生变化，请重试";

// Bytes start .. end (exclusive) as blocks of at most 1 MiB, read only when the previous block
// was taken. `blockCheck` runs before each read, `endCheck` after the last read and before its
// block is handed on; either may throw to end the sequence with that failure. A short read
// fails with RemoteFileIntegrityFailure. The file is closed however the sequence ends.
QCoro::AsyncGenerator<QByteArray> readLanFile(std::shared_ptr<LanFileReader> file, std::int64_t start, std::int64_t end,
                                              LanFileCheck blockCheck, LanFileCheck endCheck,
                                              std::function<bool()> shouldStop = {});

// What a download session needs of one HTTP response it streams (the LAN server's side).
class LanSessionResponse {
 public:
  virtual ~LanSessionResponse() = default;
  virtual void closeAfterResponse() = 0;  // no keep-alive
  // Cut the connection unless the response finishes (or the deadline is renewed) in time.
  virtual void setDeadline(std::chrono::milliseconds deadline) = 0;
  virtual void clearDeadline() = 0;
  virtual void abort() = 0;                 // cut the connection now
  virtual QString peerAddress() const = 0;  // empty when unknown
};

// One download of one file split by the client into up to four range requests, reported to
// the transfer observer as a single transfer that ends once, as a whole.
class LanDownloadSession : public std::enable_shared_from_this<LanDownloadSession> {
 public:
  static constexpr std::size_t kMaxRanges = 4;
  static constexpr std::chrono::milliseconds kResponseDeadline{30000};
  static constexpr std::chrono::milliseconds kIdleTimeout{30000};

  LanDownloadSession(QDateTime expiresAt, QString id, LanFileStatus stat, TransferObserver& observer,
                     std::int64_t offset, Clock& clock);
  ~LanDownloadSession();

  // May this range join; false changes nothing (the server answers 409).
  bool attach(LanSessionResponse* response, LanByteRange range, std::int64_t offset, const LanFileStatus& stat,
              const QString& fileName);
  void progress(LanSessionResponse* response, std::int64_t bytes);
  void complete(LanSessionResponse* response, LanByteRange range);
  void fail();
  void cancel();
  bool expired() const;

  const QString& id() const { return id_; }
  bool stopped() const { return stopped_; }
  std::int64_t offset() const { return offset_; }
  const std::vector<LanByteRange>& ranges() const { return ranges_; }

 private:
  bool stop();

  QString id_;
  LanFileStatus stat_;
  std::int64_t offset_;
  QDateTime expiresAt_;
  TransferObserver& observer_;
  Clock& clock_;
  std::vector<LanByteRange> ranges_;
  std::set<LanSessionResponse*> responses_;
  std::unique_ptr<ClockTimer> idleTimer_;
  std::int64_t receivedBytes_ = 0;
  std::int64_t completedBytes_ = 0;
  bool stopped_ = false;
};

// One ranged GET that names a download session ("X-Transfer-Session").
struct LanSessionRequest {
  QString ticket;                       // the whole ticket text; only its payload part keys the table
  QString sessionId;                    // "X-Transfer-Session"
  std::optional<QString> offsetHeader;  // "X-Transfer-Offset"
  std::optional<LanByteRange> range;    // nothing: the whole file
  QDateTime ticketExpiresAt;
  QString transferId;
  LanFileStatus stat;
  QString fileName;
  LanSessionResponse* response = nullptr;
};

// The server's table of download sessions, keyed by (ticket payload, session id) in
// insertion order.
class LanDownloadSessions {
 public:
  static constexpr std::size_t kMaxSessions = 1024;

  struct Joined {
    int status = 200;  // 200 joined; else 400, 409 or 429 for the server to answer
    std::shared_ptr<LanDownloadSession> session;
  };

  LanDownloadSessions(TransferObserver& observer, Clock& clock) : observer_(observer), clock_(clock) {}

  static bool validSessionId(const QString& id);
  Joined join(const LanSessionRequest& request);
  // The server is disposed: sessions that still run are cancelled.
  void cancelAll();
  void clear() { sessions_.clear(); }
  std::size_t size() const { return sessions_.size(); }

 private:
  using Key = std::pair<QString, QString>;
  TransferObserver& observer_;
  Clock& clock_;
  std::vector<std::pair<Key, std::shared_ptr<LanDownloadSession>>> sessions_;
};

}  // namespace velmora
