#include "transport/p2p/p2p_range_transfer.h"

#include "core/off_thread.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_media_reader.h"

namespace velmora {

namespace {
constexpr const char* kBadId = "无效的预览请求编号";
constexpr const char* kBadRange = "无效的预览读取范围";
constexpr const char* kChanged = "源文件已变化或已停止共享，请刷新共享池";
}  // namespace

P2PRangeResponder::P2PRangeResponder(std::int64_t size, std::int64_t mtimeMs, Read read)
    : size_(size), mtimeMs_(mtimeMs), read_(std::move(read)) {}

P2PRangeResponder::~P2PRangeResponder() { *alive_ = false; }

void P2PRangeResponder::accept(const P2PJson& message) {
  const auto id = p2pInteger(message, "id");
  if (!id || *id < 1 || *id > p2p::kMaxReadId) throw P2PFormatFailure(kBadId);
  if (p2pControlType(message) == "range_cancel") {
    std::erase_if(queue_, [&](const Pending& p) { return p.id == *id; });
    if (currentId_ == *id && current_) current_->cancel();
    return;
  }
  const auto offset = p2pInteger(message, "offset");
  const auto length = p2pInteger(message, "length");
  if (!offset || !length || *id <= lastId_ || *offset < 0 || *offset >= size_ || *length <= 0 ||
      *length > size_ - *offset || *length > p2p::kMaxRangeRead || queue_.size() >= p2p::kMaxQueuedReads)
    throw P2PFormatFailure(kBadRange);
  lastId_ = *id;
  queue_.push_back({static_cast<std::uint32_t>(*id), *offset, *length});
  if (wake_ && !wake_->isCompleted()) wake_->complete();
}

QCoro::Task<void> P2PRangeResponder::serveOne(Pending read, const SendFrame& sendFrame) {
  auto token = current_;
  std::vector<std::uint8_t> bytes = co_await read_(read.offset, read.length, token);
  if (token->isCancelled()) throw RemoteFileCancelled();
  if (static_cast<std::int64_t>(bytes.size()) != read.length) throw RemoteFileIntegrityFailure(kChanged);
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  for (std::int64_t p = 0; p < read.length;) {
    if (token->isCancelled()) throw RemoteFileCancelled();
    const std::int64_t end = std::min<std::int64_t>(read.length, p + p2p::kRangeFrameData);
    auto frame = std::make_shared<std::vector<std::uint8_t>>(p2p::kRangeIdBytes + (end - p));
    writeRangeFrameId(frame->data(), read.id);
    std::copy(data->begin() + p, data->begin() + end, frame->begin() + p2p::kRangeIdBytes);
    P2PBytes piece = std::move(frame);
    co_await sendFrame(std::move(piece));
    p = end;
  }
}

QCoro::Task<void> P2PRangeResponder::serve(std::shared_ptr<RemoteFileCancellation> cancellation,
                                           SendControl sendControl, SendFrame sendFrame) {
  auto alive = alive_;
  std::exception_ptr failure;
  {
    CancellationListenerScope listener(*cancellation, [this, alive] {
      if (!*alive) return;
      if (current_) current_->cancel();
      if (wake_ && !wake_->isCompleted()) wake_->complete();
    });
    try {
      co_await sendControl(p2pRangeMeta(size_, mtimeMs_));
      for (;;) {
        if (cancellation->isCancelled() || !*alive) throw RemoteFileCancelled();
        if (queue_.empty()) {
          wake_.emplace();
          Completer<> woken = *wake_;
          co_await woken;
          continue;
        }
        Pending next = queue_.front();
        queue_.pop_front();
        current_ = std::make_shared<RemoteFileCancellation>();
        currentId_ = next.id;
        std::exception_ptr readFailure;
        try {
          co_await serveOne(next, sendFrame);
        } catch (...) {
          readFailure = std::current_exception();
        }
        if (!*alive) throw RemoteFileCancelled();
        current_.reset();
        currentId_.reset();
        // A read the client cancelled is dropped; the session's end or any other failure stops.
        if (readFailure && (cancellation->isCancelled() || !isCancellation(readFailure)))
          std::rethrow_exception(readFailure);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (*alive) queue_.clear();
  std::rethrow_exception(failure);
}

P2PRangeSource::P2PRangeSource(QString name, std::shared_ptr<SharedMediaReader> reader, std::int64_t size,
                               std::int64_t mtimeMs)
    : name_(std::move(name)),
      reader_(reader),
      responder_(size, mtimeMs,
                 [reader](std::int64_t offset, std::int64_t length,
                          std::shared_ptr<RemoteFileCancellation> token) -> QCoro::Task<std::vector<std::uint8_t>> {
                   auto work = [reader, offset, length, token] { return reader->read(offset, length, *token); };
                   std::vector<std::uint8_t> bytes = co_await offUiThread(std::move(work));
                   co_return bytes;
                 }) {}

QCoro::Task<P2PJson> P2PRangeSource::stream(std::shared_ptr<RemoteFileCancellation> cancellation,
                                            P2PSendOperations operations) {
  auto reader = reader_;
  auto token = cancellation;
  auto verify = [reader, token] { reader->verify(*token); };
  co_await offUiThread(std::move(verify));
  co_await responder_.serve(cancellation, operations.sendControl, operations.sendBinary);
  throw RemoteFileCancelled();  // serve never ends normally
}

bool P2PRangeSource::accept(const std::string& type, const P2PJson& message) {
  if (type != "range_read" && type != "range_cancel") return false;
  responder_.accept(message);
  return true;
}

}  // namespace velmora
