#pragma once

// Random access to one remote media file over a range connection: numbered reads (12 at most
// outstanding, 512 KiB each) filled from id-tagged frames, acknowledged so that the answering
// side's window keeps moving, cancellable one by one. The first failure kills the reader, and
// the connection is then finished ("cancelled", as for every range session).

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "application/p2p/remote_p2p_connection.h"
#include "core/async.h"
#include "core/clock.h"

namespace velmora {

class RemoteFileCancellation;

// "range_meta" did not come in time; the reader stays alive, its owner closes it.
class P2PRangeTimeout : public std::runtime_error {
 public:
  P2PRangeTimeout() : std::runtime_error("跨网预览连接超时") {}
};

class P2PRangeReader : public std::enable_shared_from_this<P2PRangeReader> {
 public:
  static constexpr std::chrono::seconds kReadyLimit{8};
  static constexpr std::chrono::seconds kReadLimit{12};
  static constexpr std::int64_t kAckStep = 196608;
  static constexpr const char* kBroken = "跨网预览连接已中断，可下载后打开";
  static constexpr const char* kSourceChanged = "源文件已变化或已停止共享，请刷新共享池";
  static constexpr const char* kBadRead = "预览读取范围无效或请求过多";

  // Starts taking the channel's frames at once; owns the channel from here on. `mtimeMs` is the
  // listing's modification time in whole milliseconds (rounded down).
  static std::shared_ptr<P2PRangeReader> create(std::shared_ptr<RemoteP2PChannel> channel, std::int64_t size,
                                                std::int64_t mtimeMs, Clock& clock = Clock::instance());
  ~P2PRangeReader();

  // Waits for a matching "range_meta" at most 8 s (P2PRangeTimeout); raises a recorded failure.
  QCoro::Task<void> ready();
  // Exactly `length` bytes at `offset`.
  QCoro::Task<QByteArray> read(std::int64_t offset, std::int64_t length,
                               std::shared_ptr<RemoteFileCancellation> cancellation);
  // Finishes the connection; every call waits for the same shutdown.
  QCoro::Task<void> close();

  std::size_t outstanding() const { return reads_.size(); }
  std::int64_t received() const { return received_; }
  bool dead() const { return static_cast<bool>(failure_); }

 private:
  struct Read {
    QByteArray buffer;
    std::int64_t filled = 0;
    Completer<> done;
    std::exception_ptr failure;
  };

  P2PRangeReader(std::shared_ptr<RemoteP2PChannel> channel, std::int64_t size, std::int64_t mtimeMs, Clock& clock);
  QCoro::Task<void> pump();
  void cancelRead(std::uint32_t id, std::exception_ptr failure);
  void send(P2PJson message);
  void receive(const RemoteP2PFrame& frame);
  void receiveBytes(const QByteArray& frame);
  void fail(std::exception_ptr failure);
  QCoro::Task<void> closeChannel();

  std::shared_ptr<RemoteP2PChannel> channel_;
  std::int64_t size_;
  std::int64_t mtimeMs_;
  Clock& clock_;
  Completer<> ready_;
  bool metaAccepted_ = false;
  std::map<std::uint32_t, std::shared_ptr<Read>> reads_;
  std::exception_ptr failure_;
  std::int64_t lastId_ = 0;
  std::int64_t received_ = 0;
  std::int64_t acknowledged_ = 0;
  std::optional<Completer<>> closing_;
  std::shared_ptr<RemoteFileCancellation> pumpStop_;
  Completer<> pumpDone_;
};

}  // namespace velmora
