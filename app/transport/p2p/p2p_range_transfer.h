#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "transport/p2p/p2p_transfer_source.h"

namespace velmora {

class SharedMediaReader;

// Serves random-access reads of one file over a range session: reads are queued (12 at most
// besides the one being served), served one at a time in arrival order, and sent as frames of a
// 4-byte id and up to 49,148 data bytes. A cancel drops a queued read or stops the served one
// between two frames.
class P2PRangeResponder {
 public:
  using Read = std::function<QCoro::Task<std::vector<std::uint8_t>>(std::int64_t offset, std::int64_t length,
                                                                    std::shared_ptr<RemoteFileCancellation>)>;
  using SendControl = std::function<QCoro::Task<void>(P2PJson)>;
  using SendFrame = std::function<QCoro::Task<void>(P2PBytes)>;

  P2PRangeResponder(std::int64_t size, std::int64_t mtimeMs, Read read);
  ~P2PRangeResponder();

  // One "range_read" or "range_cancel"; throws P2PFormatFailure on an invalid one.
  void accept(const P2PJson& message);
  // Sends "range_meta", then serves reads until the token is cancelled. Never completes
  // normally: RemoteFileCancelled once the session ends, or the failure that stopped it.
  QCoro::Task<void> serve(std::shared_ptr<RemoteFileCancellation> cancellation, SendControl sendControl,
                          SendFrame sendFrame);

  std::size_t queued() const { return queue_.size(); }
  std::optional<std::uint32_t> currentId() const { return currentId_; }

 private:
  struct Pending {
    std::uint32_t id;
    std::int64_t offset;
    std::int64_t length;
  };
  QCoro::Task<void> serveOne(Pending read, const SendFrame& sendFrame);

  std::int64_t size_;
  std::int64_t mtimeMs_;
  Read read_;
  std::deque<Pending> queue_;
  std::optional<Completer<>> wake_;
  std::int64_t lastId_ = 0;
  std::optional<std::uint32_t> currentId_;
  std::shared_ptr<RemoteFileCancellation> current_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The range session's source: checks that the file is still the shared one, then lets the
// responder serve. Range sessions report no progress.
class P2PRangeSource : public P2PTransferSource {
 public:
  // The reader was built for the session's declared size and time and the share's check.
  P2PRangeSource(QString name, std::shared_ptr<SharedMediaReader> reader, std::int64_t size, std::int64_t mtimeMs);

  Kind kind() const override { return Kind::range; }
  QString name() const override { return name_; }
  QCoro::Task<P2PJson> stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                              P2PSendOperations operations) override;
  bool accept(const std::string& type, const P2PJson& message) override;
  P2PRangeResponder& responder() { return responder_; }

 private:
  QString name_;
  std::shared_ptr<SharedMediaReader> reader_;
  P2PRangeResponder responder_;
};

}  // namespace velmora
