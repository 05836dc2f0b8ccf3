#include "application/p2p/p2p_range_reader.h"

#include <cstring>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

std::exception_ptr brokenFailure() { return std::make_exception_ptr(RemoteP2PUnavailable(P2PRangeReader::kBroken)); }

// A malformed frame of the answering side.
struct Malformed {};

}  // namespace

std::shared_ptr<P2PRangeReader> P2PRangeReader::create(std::shared_ptr<RemoteP2PChannel> channel, std::int64_t size,
                                                       std::int64_t mtimeMs, Clock& clock) {
  std::shared_ptr<P2PRangeReader> reader(new P2PRangeReader(std::move(channel), size, mtimeMs, clock));
  detach(reader->pump());
  return reader;
}

P2PRangeReader::P2PRangeReader(std::shared_ptr<RemoteP2PChannel> channel, std::int64_t size, std::int64_t mtimeMs,
                               Clock& clock)
    : channel_(std::move(channel)),
      size_(size),
      mtimeMs_(mtimeMs),
      clock_(clock),
      pumpStop_(std::make_shared<RemoteFileCancellation>()) {}

P2PRangeReader::~P2PRangeReader() {
  pumpStop_->cancel();
  ready_.complete();
}

QCoro::Task<void> P2PRangeReader::pump() {
  // The pump holds the reader only while it waits for a frame: a reader nobody holds stops it.
  std::weak_ptr<P2PRangeReader> weak = weak_from_this();
  auto channel = channel_;
  auto stop = pumpStop_;
  Completer<> done = pumpDone_;
  for (;;) {
    std::optional<RemoteP2PFrameEvent> event;
    try {
      event = co_await channel->nextFrame(std::nullopt, stop);
    } catch (...) {
      event = RemoteP2PFrameEvent{std::nullopt, std::current_exception()};
    }
    auto self = weak.lock();
    if (!event || !self || stop->isCancelled()) break;
    if (event->failure) {
      self->fail(event->failure);
      break;
    }
    if (event->ended()) {
      self->fail(brokenFailure());
      break;
    }
    self->receive(*event->frame);
  }
  done.complete();
}

QCoro::Task<void> P2PRangeReader::ready() {
  auto self = shared_from_this();
  if (!ready_.isCompleted()) {
    Completer<> waited;
    auto timedOut = std::make_shared<bool>(false);
    auto timer = clock_.createTimer([waited, timedOut]() mutable {
      *timedOut = !waited.isCompleted();
      waited.complete();
    });
    timer->start(std::chrono::milliseconds(kReadyLimit), false);
    detach([](Completer<> signal, Completer<> out) -> QCoro::Task<void> {
      co_await signal;
      out.complete();
    }(ready_, waited));
    co_await waited;
    timer->stop();
    if (*timedOut && !failure_) throw P2PRangeTimeout();
  }
  if (failure_) std::rethrow_exception(failure_);
}

QCoro::Task<QByteArray> P2PRangeReader::read(std::int64_t offset, std::int64_t length,
                                             std::shared_ptr<RemoteFileCancellation> cancellation) {
  auto self = shared_from_this();
  co_await ready();
  cancellation->throwIfCancelled();
  if (failure_) std::rethrow_exception(failure_);
  if (offset < 0 || offset >= size_ || length <= 0 || length > size_ - offset || length > p2p::kMaxRangeRead ||
      reads_.size() >= p2p::kMaxQueuedReads || lastId_ >= p2p::kMaxReadId)
    throw RemoteFilesFailure(kBadRead);
  const auto id = static_cast<std::uint32_t>(++lastId_);
  auto pending = std::make_shared<Read>();
  pending->buffer = QByteArray(static_cast<qsizetype>(length), '\0');
  reads_[id] = pending;
  std::weak_ptr<P2PRangeReader> weak = self;
  auto remove = cancellation->listen([weak, id] {
    if (auto reader = weak.lock()) reader->cancelRead(id, std::make_exception_ptr(RemoteFileCancelled()));
  });
  send(P2PJson{{"type", "range_read"}, {"id", id}, {"offset", offset}, {"length", length}});

  Completer<> waited;
  auto timedOut = std::make_shared<bool>(false);
  auto timer = clock_.createTimer([waited, timedOut]() mutable {
    *timedOut = !waited.isCompleted();
    waited.complete();
  });
  timer->start(std::chrono::milliseconds(kReadLimit), false);
  detach([](Completer<> signal, Completer<> out) -> QCoro::Task<void> {
    co_await signal;
    out.complete();
  }(pending->done, waited));
  co_await waited;
  timer->stop();
  remove();
  reads_.erase(id);
  if (*timedOut && !pending->done.isCompleted()) {
    // The whole connection goes: no "range_cancel" is sent for this read.
    auto failure = brokenFailure();
    pending->failure = failure;
    pending->done.complete();
    fail(failure);
    std::rethrow_exception(failure);
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
  QByteArray bytes = std::move(pending->buffer);
  co_return bytes;
}

void P2PRangeReader::cancelRead(std::uint32_t id, std::exception_ptr failure) {
  auto it = reads_.find(id);
  if (it == reads_.end()) return;
  auto pending = it->second;
  reads_.erase(it);
  if (pending->done.isCompleted()) return;
  send(P2PJson{{"type", "range_cancel"}, {"id", id}});
  pending->failure = failure;
  pending->done.complete();
}

void P2PRangeReader::send(P2PJson message) {
  // The connection hands each text to the stack at once, so messages leave in call order; none
  // leaves once the reader is dead.
  if (failure_) return;
  try {
    channel_->send(message);
  } catch (...) {
    fail(brokenFailure());
  }
}

void P2PRangeReader::receive(const RemoteP2PFrame& frame) {
  if (failure_) return;
  try {
    if (frame.binary) {
      receiveBytes(frame.bytes);
      return;
    }
    auto object =
        decodeP2PControl(std::string_view(frame.bytes.constData(), static_cast<std::size_t>(frame.bytes.size())),
                         p2p::kSenderControlLimit);
    if (!object) throw Malformed{};
    const std::string type = p2pControlType(*object);
    if (type == "error") {
      auto code = object->find("code");
      const bool changed = code != object->end() && code->is_string() && code->get<std::string>() == "source_changed";
      fail(changed ? std::make_exception_ptr(RemoteFileIntegrityFailure(kSourceChanged)) : brokenFailure());
    } else if (type == "range_meta" && !metaAccepted_) {
      if (p2pInteger(*object, "size") == size_ && p2pInteger(*object, "mtime") == mtimeMs_) {
        metaAccepted_ = true;
        ready_.complete();
        send(P2PJson{{"type", "ack"}, {"flow", p2p::kFlowVersion}, {"bytes", 0}});
      } else {
        fail(std::make_exception_ptr(RemoteFileIntegrityFailure(kSourceChanged)));
      }
    }
  } catch (...) {
    fail(brokenFailure());
  }
}

void P2PRangeReader::receiveBytes(const QByteArray& frame) {
  const auto n = static_cast<std::int64_t>(frame.size());
  if (!metaAccepted_ || n <= static_cast<std::int64_t>(p2p::kRangeIdBytes) ||
      n > static_cast<std::int64_t>(p2p::kFrameLimit))
    throw Malformed{};
  const std::uint32_t id = readRangeFrameId(reinterpret_cast<const std::uint8_t*>(frame.constData()));
  if (id == 0 || id > lastId_) throw Malformed{};
  received_ += n;
  bool acknowledgeNow = false;
  auto it = reads_.find(id);
  if (it == reads_.end()) {
    acknowledgeNow = true;  // a read nobody waits for any more
  } else {
    auto pending = it->second;
    const std::int64_t data = n - static_cast<std::int64_t>(p2p::kRangeIdBytes);
    if (pending->filled + data > pending->buffer.size()) throw Malformed{};
    std::memcpy(pending->buffer.data() + pending->filled, frame.constData() + p2p::kRangeIdBytes,
                static_cast<std::size_t>(data));
    pending->filled += data;
    if (pending->filled == pending->buffer.size()) {
      reads_.erase(it);
      acknowledgeNow = true;
      pending->done.complete();
    }
  }
  if (acknowledgeNow || received_ - acknowledged_ >= kAckStep) {
    acknowledged_ = received_;
    send(P2PJson{{"type", "ack"}, {"bytes", received_}});
  }
}

void P2PRangeReader::fail(std::exception_ptr failure) {
  if (failure_) return;
  failure_ = failure;
  ready_.complete();
  auto reads = std::move(reads_);
  reads_.clear();
  for (auto& [id, pending] : reads) {
    if (pending->done.isCompleted()) continue;
    pending->failure = failure;
    pending->done.complete();
  }
  detach(close());
}

QCoro::Task<void> P2PRangeReader::close() {
  auto self = shared_from_this();
  if (!closing_) {
    closing_ = Completer<>();
    Completer<> closing = *closing_;
    detach([](std::shared_ptr<P2PRangeReader> reader, Completer<> done) -> QCoro::Task<void> {
      co_await reader->closeChannel();
      done.complete();
    }(self, closing));
    fail(std::make_exception_ptr(RemoteFileCancelled()));
  }
  Completer<> closing = *closing_;
  co_await closing;
}

QCoro::Task<void> P2PRangeReader::closeChannel() {
  pumpStop_->cancel();
  Completer<> pumped = pumpDone_;
  co_await pumped;
  QString status = QStringLiteral("cancelled");
  co_await channel_->finish(status, QString());
}

}  // namespace velmora
