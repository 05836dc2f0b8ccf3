#include "native_rtc_service_bridge.h"

#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMetaObject>

#include "channels/argument_reader.h"
#include "files/message_queue.h"

namespace velmora::host {

using channels::EncodableValue;
using channels::MethodResult;
using platform::SeqpacketSocket;
using platform::SeqpacketWait;
using SeqpacketStatus = platform::SeqpacketOutcome::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStatusRequest = R"({"op":"status"})";
constexpr std::string_view kBusyReply = R"({"ok":false,"error":"service_busy"})";
constexpr std::string_view kExitAck = "host_exit_ack\n";
constexpr std::size_t kMessageBytes = 16384;
constexpr std::size_t kMaxLineBytes = 262144;
constexpr int64_t kBrokenPipe = 109;

void busyError(MethodResult& r) { r.error("service_busy", "NativeRtc service pipe is occupied"); }
void startError(MethodResult& r) { r.error("service_start_failed", "Windows service mode unavailable"); }
void writeError(MethodResult& r) { r.error("service_write_failed", "NativeRtc service pipe is closed"); }

void signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

std::string escapeJson(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// seat0's active session from logind, when its id is a decimal number.
std::optional<uint32_t> logindConsoleSession() {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                                                     "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.freedesktop.login1.Seat") << QString("ActiveSession");
  QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const QVariant inner = reply.arguments().at(0).value<QDBusVariant>().variant();
  if (!inner.canConvert<QDBusArgument>()) return std::nullopt;
  const QDBusArgument argument = inner.value<QDBusArgument>();
  QString id;
  QDBusObjectPath path;
  argument.beginStructure();
  argument >> id >> path;
  argument.endStructure();
  bool ok = false;
  const qulonglong value = id.toULongLong(&ok, 10);
  if (!ok || id.isEmpty() || id.size() > 10 || value > 4294967295ull) return std::nullopt;
  for (QChar c : id)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<int64_t> parseHostExitNotice(std::string_view message) {
  constexpr std::string_view prefix{"\0host_exit ", 11};
  if (message.size() <= prefix.size() || message.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = message.substr(prefix.size());
  if (digits.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 4294967295ll) return std::nullopt;
  return value;
}

// A value the reader hands to the UI thread: one message, or the session's end.
struct NativeRtcServiceBridge::Posted {
  enum class Kind { output, exitCode, exitNull } kind;
  std::string bytes;
  int64_t code = 0;
};

// Runs the socket work one job at a time, in call order.
class NativeRtcServiceBridge::Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    jobs_.close();
    thread_.join();
  }
  void post(std::function<void()> job) { jobs_.push(std::move(job)); }

 private:
  void run() {
    while (auto job = jobs_.pop()) (*job)();
  }
  MessageQueue<std::function<void()>> jobs_{MessageQueue<std::function<void()>>::kUnbounded};
  std::thread thread_;
};

// One request and its reply on a new connection.
struct NativeRtcServiceBridge::Connection {
  SeqpacketSocket socket;
  std::string reply;
  bool answered = false;
  bool busy = false;  // every try within the retry time found another client being served
};

NativeRtcServiceBridge::NativeRtcServiceBridge(channels::BinaryMessenger& messenger, NativeRtcServiceOptions options)
    : options_(std::move(options)), channel_(messenger, kNativeRtcServiceChannel) {
  if (!options_.consoleSession) options_.consoleSession = logindConsoleSession;
  cancel_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sessionStop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  postedWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  postedNotifier_ = std::make_unique<QSocketNotifier>(postedWake_, QSocketNotifier::Read);
  connect(postedNotifier_.get(), &QSocketNotifier::activated, this, [this] { runPosted(); });
  worker_ = std::make_unique<Worker>();
  channel_.setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<MethodResult> result) {
    handle(call, std::move(result));
  });
}

NativeRtcServiceBridge::~NativeRtcServiceBridge() {
  channel_.clearHandler();
  // Pending jobs end early and are still run (their answers fall on the floor with this object).
  generation_.fetch_add(1);
  cancelPending();
  worker_->post([this] { stopSession(); });
  worker_.reset();
  postedNotifier_.reset();
  // Answers not delivered go unanswered ("no handler") rather than run against a bridge that
  // is going.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(postedLock_);
    dropped.swap(posted_);
  }
  dropped.clear();
  ::close(postedWake_);
  ::close(cancel_);
  ::close(sessionStop_);
}

void NativeRtcServiceBridge::postToUi(std::function<void()> work) {
  {
    std::lock_guard lock(postedLock_);
    posted_.push_back(std::move(work));
  }
  signal(postedWake_);
}

void NativeRtcServiceBridge::runPosted() {
  drain(postedWake_);
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(postedLock_);
    ready.swap(posted_);
  }
  for (auto& work : ready) work();
}

void NativeRtcServiceBridge::cancelPending() { signal(cancel_); }
void NativeRtcServiceBridge::drainCancel() { drain(cancel_); }

void NativeRtcServiceBridge::answer(std::shared_ptr<MethodResult> result, std::function<void(MethodResult&)> how) {
  postToUi([result = std::move(result), how = std::move(how)] { how(*result); });
}

void NativeRtcServiceBridge::handle(const channels::MethodCall& call, std::unique_ptr<MethodResult> unique) {
  std::shared_ptr<MethodResult> result(std::move(unique));
  const bool map = call.arguments.is<channels::EncodableMap>();
  if (call.method == "status") {
    worker_->post([this, result] { runStatus(result); });
  } else if (call.method == "start") {
    // The old session's output is dropped from now on, even what is already posted.
    generation_.fetch_add(1);
    const uint64_t session = generation_.fetch_add(1) + 1;
    cancelPending();
    std::string url = map ? channels::readString(call.arguments, "signal_url") : std::string();
    std::string token = map ? channels::readString(call.arguments, "auth_token") : std::string();
    worker_->post([this, session, map, url = std::move(url), token = std::move(token), result]() mutable {
      drainCancel();
      stopSession();
      if (!map) {
        answer(result, startError);
        return;
      }
      runStart(session, std::move(url), std::move(token), result);
    });
  } else if (call.method == "write") {
    if (!map) {
      worker_->post([this, result] { answer(result, writeError); });
      return;
    }
    worker_->post([this, line = channels::readString(call.arguments, "line"), result]() mutable {
      runWrite(std::move(line), result);
    });
  } else if (call.method == "stop") {
    generation_.fetch_add(1);
    cancelPending();
    worker_->post([this, result] { runStop(result); });
  } else {
    result->notImplemented();
  }
}

NativeRtcServiceBridge::Connection NativeRtcServiceBridge::exchange(std::string_view request, std::size_t replyLimit,
                                                                    std::chrono::milliseconds replyWait) {
  const auto deadline = platform::SeqpacketClock::now() + options_.busyRetry;
  for (;;) {
    Connection connection;
    int error = 0;
    connection.socket = SeqpacketSocket::connect(options_.socketPath, &error);
    if (connection.socket.valid()) {
      auto peer = connection.socket.peer();
      if (!peer || peer->uid != options_.serviceUid) return {};
      if (options_.sendBufferBytes > 0)
        ::setsockopt(connection.socket.fd(), SOL_SOCKET, SO_SNDBUF, &options_.sendBufferBytes,
                     sizeof options_.sendBufferBytes);
      auto sent = connection.socket.send(request, SeqpacketWait::within(options_.writeLimit).orWake(cancel_));
      // A busy or refusing service may have answered and closed before the request arrived.
      auto got = connection.socket.receive(connection.reply, replyLimit,
                                           SeqpacketWait::within(sent.ok() ? replyWait : 0ms).orWake(cancel_));
      if (got.status == SeqpacketStatus::woken) return {};
      connection.answered = got.ok();
      if (!(got.ok() && connection.reply == kBusyReply)) return connection;
    } else if (error != EAGAIN) {
      return {};  // nobody serves there
    }
    if (platform::SeqpacketClock::now() >= deadline) {
      Connection busy;
      busy.busy = true;
      return busy;
    }
    // A short pause before the next try, ended at once when the call is given up.
    pollfd p{cancel_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return {};
  }
}

void NativeRtcServiceBridge::runStatus(std::shared_ptr<MethodResult> result) {
  Connection connection = exchange(kStatusRequest, 1023, options_.startReplyLimit);
  const std::string& reply = connection.reply;
  const bool ok = connection.answered && reply.size() >= 17 && reply.find(R"("service_ok":true)") != std::string::npos;
  const bool busy = connection.busy;
  answer(result, [ok, busy](MethodResult& r) {
    if (ok) {
      r.success(EncodableValue(true));
    } else if (busy) {
      busyError(r);
    } else {
      r.success(EncodableValue(false));
    }
  });
}

void NativeRtcServiceBridge::runStart(uint64_t generation, std::string url, std::string token,
                                      std::shared_ptr<MethodResult> result) {
  std::optional<uint32_t> console = options_.consoleSession();
  if (!console || url.empty() || token.empty()) {
    answer(result, startError);
    return;
  }
  std::string request = R"({"op":"start_host","session_id":)" + std::to_string(*console) + R"(,"signal_url":")" +
                        escapeJson(url) + R"(","auth_token":")" + escapeJson(token) + "\"}";
  std::fill(token.begin(), token.end(), '\0');
  if (request.size() > kMessageBytes) {
    std::fill(request.begin(), request.end(), '\0');
    answer(result, startError);
    return;
  }
  Connection connection = exchange(request, kMessageBytes - 1, options_.startReplyLimit);
  std::fill(request.begin(), request.end(), '\0');
  const std::string& reply = connection.reply;
  if (!connection.answered || reply.size() < 9 || reply.find(R"("ok":true)") == std::string::npos) {
    answer(result, connection.busy ? busyError : startError);
    return;
  }
  const bool exitNotices = reply.size() >= 18 && reply.find(R"("exit_status":true)") != std::string::npos;
  {
    std::lock_guard lock(lock_);
    socket_ = std::make_shared<SeqpacketSocket>(std::move(connection.socket));
    stopping_ = false;
  }
  drain(sessionStop_);
  reader_ = std::thread([this, generation, exitNotices] { readSession(generation, exitNotices); });
  answer(result, [](MethodResult& r) { r.success(EncodableValue(true)); });
}

void NativeRtcServiceBridge::runWrite(std::string line, std::shared_ptr<MethodResult> result) {
  bool ok = false;
  {
    std::lock_guard lock(lock_);
    if (!stopping_ && socket_ && !line.empty() && line.size() <= kMaxLineBytes) {
      if (line.back() != '\n') line.push_back('\n');
      std::size_t written = 0;
      ok = true;
      while (written < line.size()) {
        std::string_view piece = std::string_view(line).substr(written, kMessageBytes);
        if (!socket_->send(piece, SeqpacketWait::within(options_.writeLimit).orWake(cancel_)).ok()) {
          ok = false;
          break;
        }
        written += piece.size();
      }
      // Half a line written would glue the next line to it: end the session instead (the
      // service stops the host; the reader reports the broken connection).
      if (!ok && written > 0) socket_->shutdown();
    }
  }
  answer(result, [ok](MethodResult& r) {
    if (ok) {
      r.success(EncodableValue(true));
    } else {
      writeError(r);
    }
  });
}

void NativeRtcServiceBridge::runStop(std::shared_ptr<MethodResult> result) {
  drainCancel();
  stopSession();
  answer(result, [](MethodResult& r) { r.success(EncodableValue(true)); });
}

void NativeRtcServiceBridge::stopSession() {
  std::shared_ptr<SeqpacketSocket> socket;
  {
    std::lock_guard lock(lock_);
    socket = socket_;
    stopping_ = true;
  }
  signal(sessionStop_);
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(lock_);
    socket_.reset();
  }
}

void NativeRtcServiceBridge::readSession(uint64_t generation, bool exitNotices) {
  std::optional<int64_t> exitCode;
  for (;;) {
    std::shared_ptr<SeqpacketSocket> socket;
    {
      std::lock_guard lock(lock_);
      if (stopping_ || !socket_) break;
      socket = socket_;
    }
    std::string message;
    auto got = socket->receive(message, kMessageBytes, SeqpacketWait::unlimited().orWake(sessionStop_));
    if (!got.ok() || message.empty()) break;
    if (exitNotices) {
      if (auto code = parseHostExitNotice(message)) {
        socket->send(kExitAck, SeqpacketWait::within(options_.writeLimit).orWake(sessionStop_));
        exitCode = code;
        break;
      }
    }
    auto value = std::make_shared<Posted>(Posted{Posted::Kind::output, std::move(message), 0});
    postToUi([this, generation, value] { deliver(generation, value); });
  }
  std::lock_guard lock(lock_);
  if (stopping_) return;
  std::shared_ptr<Posted> end;
  if (exitNotices)
    end = std::make_shared<Posted>(Posted{Posted::Kind::exitCode, {}, exitCode.value_or(kBrokenPipe)});
  else
    end = std::make_shared<Posted>(Posted{Posted::Kind::exitNull, {}, 0});
  postToUi([this, generation, end] { deliver(generation, end); });
}

void NativeRtcServiceBridge::deliver(uint64_t generation, std::shared_ptr<Posted> value) {
  if (generation != generation_.load()) return;
  switch (value->kind) {
    case Posted::Kind::output:
      channel_.invokeMethodNoReply("native_output", EncodableValue(std::move(value->bytes)));
      break;
    case Posted::Kind::exitCode:
      channel_.invokeMethodNoReply("native_exit", EncodableValue(value->code));
      break;
    case Posted::Kind::exitNull:
      channel_.invokeMethodNoReply("native_exit");
      break;
  }
}

}  // namespace velmora::host
