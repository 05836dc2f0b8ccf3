#include "transport/remote_desktop/native_rtc_service_client.h"

#include <deque>
#include <optional>
#include <utility>

#include <QMetaMethod>

#include "channels/method_channel.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "platform/text.h"

namespace velmora::native_rtc {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using Kind = MethodResponse::Kind;

std::vector<std::string> NativeRtcServiceLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!overLong_) {
      // One byte more than the limit may be the "\r" of the line end.
      if (buffer_.size() + piece.size() > kMaxLineBytes + 1) {
        overLong_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
      } else {
        buffer_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    if (auto line = complete(std::exchange(buffer_, std::string()), std::exchange(overLong_, false)))
      lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> NativeRtcServiceLines::finish() {
  return complete(std::exchange(buffer_, std::string()), std::exchange(overLong_, false));
}

std::optional<std::string> NativeRtcServiceLines::complete(std::string line, bool overLong) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (overLong || line.size() > kMaxLineBytes) {
    if (dropped_) dropped_("too_long");
    return std::nullopt;
  }
  if (line.empty()) return std::nullopt;
  if (!::text::isValidUtf8(line)) {
    if (dropped_) dropped_("not_utf8");
    return std::nullopt;
  }
  return line;
}

// The channel and which transport takes its calls now: a transport lets go of the handler only
// while it is its own, so a newer session's handler survives an older one's close.
struct NativeRtcServiceClient::Shared {
  explicit Shared(channels::BinaryMessenger& messenger) : channel(messenger, kChannel) {}
  channels::MethodChannel channel;
  uint64_t owner = 0;
  uint64_t issued = 0;
};

namespace {

void logDropped(const char* why) {
  AppLog::info(log_category::kRemoteDesktop, std::string("rtc_service_line_dropped reason=") + why);
}

QCoro::Task<void> wait(Clock& clock, std::chrono::milliseconds delay) {
  Completer<> done;
  auto timer = clock.createTimer([done]() mutable { done.complete(); });
  timer->start(delay, false);
  co_await done;
}

// The relay of one service session: the host's output arrives as "native_output" chunks and
// its end as one "native_exit"; lines go back through "write".
class NativeRtcServiceTransport final : public NativeRtcTransport {
 public:
  explicit NativeRtcServiceTransport(std::shared_ptr<NativeRtcServiceClient::Shared> shared)
      : shared_(std::move(shared)), id_(++shared_->issued) {
    shared_->owner = id_;
    shared_->channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          onCall(call, std::move(result));
        });
  }

  ~NativeRtcServiceTransport() override {
    if (!closed_) {
      closed_ = true;
      if (release()) shared_->channel.invokeMethodNoReply("stop");
    }
  }

  QCoro::Task<void> writeLine(std::string line) override {
    if (closed_) co_return;
    std::shared_ptr<NativeRtcServiceClient::Shared> shared = shared_;
    EncodableMap map;
    map.emplace_back(EncodableValue("line"), EncodableValue(std::move(line)));
    EncodableValue arguments(std::move(map));
    co_await shared->channel.call("write", std::move(arguments));
  }

  QCoro::Task<void> close() override {
    if (closing_) {
      Completer<> running = *closing_;
      co_await running;
      co_return;
    }
    Completer<> done;
    closing_ = done;
    closed_ = true;
    const bool current = release();
    std::weak_ptr<bool> alive = alive_;
    std::shared_ptr<NativeRtcServiceClient::Shared> shared = shared_;
    std::exception_ptr error;
    if (current) {
      try {
        co_await shared->channel.call("stop");
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (!alive.expired()) ended();
    done.complete();
    if (error) std::rethrow_exception(error);
  }

  void forceClose() override {
    if (closing_) return;
    closing_ = Completer<>();
    closing_->complete();
    closed_ = true;
    if (release()) shared_->channel.invokeMethodNoReply("stop");
    ended();
  }

  QCoro::Task<int> exitCode() override {
    Completer<> done = exited_;
    co_await done;
    int code = code_;
    co_return code;
  }

 private:
  // Whether this relay was still the channel's: "stop" ends whatever session the window host
  // relays, and once a newer relay took over, its start has already ended this one's.
  bool release() {
    if (shared_->owner != id_) return false;
    shared_->owner = 0;
    shared_->channel.clearHandler();
    return true;
  }

  void ended() {
    finishExit(0);
    if (streamsOpen_) {
      streamsOpen_ = false;
      emit outputEnded();
    }
  }

  void finishExit(int code) {
    if (exited_.isCompleted()) return;
    code_ = code;
    exited_.complete();
  }

  void onCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    if (call.method == "native_output") {
      result->success();
      if (closed_) return;
      std::string_view chunk;
      if (call.arguments.is<std::string>()) {
        chunk = call.arguments.as<std::string>();
      } else if (call.arguments.is<channels::Bytes>()) {
        const auto& bytes = call.arguments.as<channels::Bytes>();
        chunk = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      std::weak_ptr<bool> alive = alive_;
      for (std::string& line : lines_.feed(chunk)) {
        deliver(std::move(line));
        if (alive.expired()) return;
      }
    } else if (call.method == "native_exit") {
      result->success();
      if (closed_) return;
      int code = 0;
      if (call.arguments.is<int32_t>()) code = call.arguments.as<int32_t>();
      // Exit codes of the service's host are 32-bit unsigned: every non-zero one stays non-zero.
      if (call.arguments.is<int64_t>()) code = static_cast<int>(static_cast<uint32_t>(call.arguments.as<int64_t>()));
      std::weak_ptr<bool> alive = alive_;
      if (auto last = lines_.finish()) {
        deliver(std::move(*last));
        if (alive.expired()) return;
      }
      // The end follows the lines held for a reader not yet listening.
      if (held_.empty()) {
        finishExit(code);
      } else {
        heldExit_ = code;
      }
    } else {
      result->notImplemented();
    }
  }

  // The host may speak while the start is still being answered, before whoever asked for the
  // relay listens to it: its lines are held until then, in order.
  void deliver(std::string line) {
    if (held_.empty() && isSignalConnected(QMetaMethod::fromSignal(&NativeRtcTransport::outputLine))) {
      emit outputLine(line);
    } else {
      held_.push_back(std::move(line));
    }
  }

  void connectNotify(const QMetaMethod& signal) override {
    if (signal != QMetaMethod::fromSignal(&NativeRtcTransport::outputLine) || held_.empty()) return;
    // After the connecting code has run on, as a line that arrives later would reach it.
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
          if (!alive.expired()) releaseHeld();
        },
        Qt::QueuedConnection);
  }

  void releaseHeld() {
    std::weak_ptr<bool> alive = alive_;
    while (!held_.empty()) {
      std::string line = std::move(held_.front());
      held_.pop_front();
      if (closed_) break;
      emit outputLine(line);
      if (alive.expired()) return;
    }
    held_.clear();
    if (heldExit_) finishExit(*std::exchange(heldExit_, std::nullopt));
  }

  std::shared_ptr<NativeRtcServiceClient::Shared> shared_;
  uint64_t id_;
  std::deque<std::string> held_;
  std::optional<int> heldExit_;
  NativeRtcServiceLines lines_{logDropped};
  bool closed_ = false;
  bool streamsOpen_ = true;
  std::optional<Completer<>> closing_;
  Completer<> exited_;
  int code_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

NativeRtcServiceClient::NativeRtcServiceClient(channels::BinaryMessenger& messenger, Clock* clock)
    : shared_(std::make_shared<Shared>(messenger)), clock_(clock ? *clock : Clock::instance()) {}

NativeRtcServiceClient::~NativeRtcServiceClient() = default;

QCoro::Task<std::unique_ptr<NativeRtcTransport>> NativeRtcServiceClient::start(NativeRtcLease lease) {
  std::shared_ptr<Shared> shared = shared_;
  Clock& clock = clock_;
  bool ready = false;
  for (int attempt = 1; attempt <= kStatusAttempts && !ready; ++attempt) {
    MethodResponse response = co_await shared->channel.respond("status");
    if (response.kind == Kind::kError && response.error.code == "service_busy") {
      if (attempt == kStatusAttempts) throw NativeRtcServiceBusy();
    } else {
      const EncodableValue value = channels::valueOrThrow(response, kChannel, "status");
      ready = value.is<bool>() && value.as<bool>();
    }
    if (!ready && attempt < kStatusAttempts) co_await wait(clock, kStatusWait);
  }
  if (!ready) throw NativeRtcServiceUnavailable();

  std::unique_ptr<NativeRtcTransport> transport = std::make_unique<NativeRtcServiceTransport>(shared);
  EncodableMap map;
  map.emplace_back(EncodableValue("session_id"), EncodableValue(static_cast<int64_t>(lease.sessionId())));
  map.emplace_back(EncodableValue("signal_url"),
                   EncodableValue(lease.signalUri().toString(QUrl::FullyEncoded).toStdString()));
  // The token goes to the service alone; nothing here logs the arguments.
  map.emplace_back(EncodableValue("auth_token"), EncodableValue(lease.accessToken().toStdString()));
  EncodableValue arguments(std::move(map));
  MethodResponse response = co_await shared->channel.respond("start", std::move(arguments));
  if (response.kind == Kind::kSuccess) co_return transport;
  try {
    co_await transport->close();
  } catch (...) {
  }
  if (response.kind == Kind::kError) {
    if (response.error.code == "service_busy") throw NativeRtcServiceBusy();
    throw NativeRtcServiceUnavailable();
  }
  channels::valueOrThrow(response, kChannel, "start");
  throw std::runtime_error("remote service start reply is malformed");
}

}  // namespace velmora::native_rtc
