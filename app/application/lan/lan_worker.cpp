#include "application/lan/lan_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <variant>

#include <QCoreApplication>
#include <QMetaObject>

#include "core/app_log.h"
#include "core/async.h"
#include "core/ui_mailbox.h"
#include "files/message_queue.h"

namespace velmora {

using namespace std::chrono_literals;

// The ports and messages between a job and its worker thread.
namespace lan_worker_detail {

// A one-shot reply to a worker's "read" or "write".
// Chunks cross as QByteArray: a value that one thread hands to the other whole, so a chunk is
// copied once, on the worker's side, when it crosses.
struct InputChunk {
  std::optional<QByteArray> bytes;  // nothing at the end
};
struct InputError {
  std::exception_ptr failure;  // a RemoteFilesFailure or RemoteFileCancelled, or null for any other failure
};
using Reply = std::variant<InputChunk, InputError, bool>;

// The receiving end of one request; closing it releases the waiting worker without a reply.
class ReplyPort {
 public:
  void send(Reply reply);
  void close();
  std::optional<Reply> wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Reply> reply_;
  bool closed_ = false;
};

// The worker's control port: any message on it cancels the worker's own token. Messages to a
// closed port are dropped.
class ControlPort {
 public:
  explicit ControlPort(std::shared_ptr<RemoteFileCancellation> token) : token_(std::move(token)) {}
  void send();
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<RemoteFileCancellation> token_;
  bool closed_ = false;
};

struct ControlAddress {
  std::shared_ptr<ControlPort> port;
};
struct ByteProgress {
  std::int64_t bytes;
};
struct TotalsMessage {
  std::int64_t files;
  std::int64_t bytes;
};
struct ProgressMessage {
  std::int64_t files;
  std::int64_t bytes;
};
struct ReadRequest {
  std::shared_ptr<ReplyPort> reply;
};
struct WriteRequest {
  std::shared_ptr<ReplyPort> reply;
  QByteArray bytes;
};
struct ResultMessage {
  std::any value;
};
struct ErrorMessage {
  std::exception_ptr error;
};
struct EndNotice {};
struct FaultNotice {
  std::string fault;
  std::string stack;
};
using WorkerMessage = std::variant<ControlAddress, ByteProgress, TotalsMessage, ProgressMessage, ReadRequest,
                                   WriteRequest, ResultMessage, ErrorMessage, EndNotice, FaultNotice>;

class JobPortWaker;

// The app side's job port: workers post from any thread, the job's coroutine receives on the
// thread that made the port (it is woken through that thread's event loop).
class JobPort : public std::enable_shared_from_this<JobPort> {
 public:
  JobPort();
  ~JobPort();
  JobPort(const JobPort&) = delete;
  JobPort& operator=(const JobPort&) = delete;

  // Any thread. After close() the message is dropped, and a request's worker is released.
  void post(WorkerMessage message);
  // Owner's thread: drops what is queued and stops further wake-ups.
  void close();

  struct Receive {
    JobPort& port;
    bool await_ready() const noexcept { return false; }  // always through the event loop
    void await_suspend(std::coroutine_handle<> handle);
    WorkerMessage await_resume();
  };
  // Owner's thread, one receiver at a time.
  Receive receive() { return Receive{*this}; }

 private:
  friend class JobPortWaker;
  void scheduleWake();
  void wake();
  static void drop(WorkerMessage& message);

  // Bounded: a worker that outpaces the UI thread waits for it; close() releases it.
  MessageQueue<WorkerMessage> queue_;
  std::mutex mutex_;  // guards the waiter and the wake-up state
  std::coroutine_handle<> waiter_;
  bool wakePosted_ = false;
  bool closed_ = false;
  std::unique_ptr<JobPortWaker> context_;
};

// What a worker thread gets from its host.
struct WorkerEnvironment {
  std::shared_ptr<JobPort> app;
  LanProgressThrottle::Now now;
};
using Entry = std::function<void(const WorkerEnvironment&)>;

// The worker side's common start: a control port and a worker-local token, the control
// address sent before anything else, the stopwatch started; the control port closes with it.
struct WorkerSide {
  WorkerSide(const WorkerEnvironment& environment, LanProgressThrottle::Resolution resolution);
  ~WorkerSide();
  WorkerSide(const WorkerSide&) = delete;
  WorkerSide& operator=(const WorkerSide&) = delete;

  std::shared_ptr<JobPort> app;
  std::shared_ptr<RemoteFileCancellation> token;
  std::shared_ptr<ControlPort> control;
  std::optional<LanProgressThrottle> throttle;
};

// Runs the body and answers "result" or "error"; a programming error (std::logic_error or
// anything not derived from std::exception) passes on to the host, which posts the fault notice.
void answer(WorkerSide& side, const std::function<std::any()>& body);

}  // namespace lan_worker_detail

namespace {

std::atomic<int> g_workersRunning{0};

std::chrono::microseconds steadyNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// What the worker gets back unchanged from a failed input: a transfer failure or a cancellation.
bool passesToWorker(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure&) {
    return true;
  } catch (const RemoteFileCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

QCoro::Task<void> waitCancellable(const RemoteFileCancellation& cancellation, std::chrono::milliseconds duration,
                                  Clock& clock) {
  cancellation.check();
  Completer<void> ended;
  // Both endings go through the event loop: the waiter then never resumes inside the timer's
  // callback (which would destroy the timer) or inside cancel(), which may run on any thread.
  UiMailbox* mailbox = &UiMailbox::application();
  std::function<void()> onTimer = [ended, mailbox] { mailbox->post([ended]() mutable { ended.complete(); }); };
  auto timer = clock.createTimer(std::move(onTimer));
  timer->start(duration, false);
  struct ListenerGuard {
    RemoteFileCancellation::Remover remove;
    ~ListenerGuard() { remove(); }
  } guard{cancellation.listen([ended, mailbox] { mailbox->post([ended]() mutable { ended.complete(); }); })};
  co_await ended;
  timer->stop();
  cancellation.check();
}

LanProgressThrottle::LanProgressThrottle(Now now, Resolution resolution)
    : now_(now ? std::move(now) : Now(steadyNow)), resolution_(resolution), start_(now_()), last_(-150ms) {}

bool LanProgressThrottle::admit() {
  const auto elapsed = now_() - start_;
  if (resolution_ == Resolution::microseconds) {
    if (elapsed - last_ <= 149'999us) return false;
    last_ = elapsed;
    return true;
  }
  const auto elapsedMs = std::chrono::floor<std::chrono::milliseconds>(elapsed);
  if (elapsedMs - std::chrono::duration_cast<std::chrono::milliseconds>(last_) <= 149ms) return false;
  last_ = elapsedMs;
  return true;
}

int lanWorkersRunning() { return g_workersRunning.load(); }

namespace lan_worker_detail {

void ReplyPort::send(Reply reply) {
  std::lock_guard lock(mutex_);
  if (closed_ || reply_) return;
  reply_ = std::move(reply);
  changed_.notify_all();
}

void ReplyPort::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<Reply> ReplyPort::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return reply_.has_value() || closed_; });
  return std::move(reply_);
}

void ControlPort::send() {
  std::shared_ptr<RemoteFileCancellation> token;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    token = token_;
  }
  token->cancel();
}

void ControlPort::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// Wakes a job port on its owner's thread. The wake-up carries nothing across threads (Qt's event
// queue does its own locking, which a race checker cannot see): all it reads is the port's own
// state, under the port's mutex, and a pointer set on the owner's thread.
class JobPortWaker : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void wake() {
    if (auto port = port_.lock()) port->wake();
  }
  std::weak_ptr<JobPort> port_;  // owner's thread only
};

JobPort::JobPort() : context_(std::make_unique<JobPortWaker>()) {
  queue_.onPush([this] {
    std::lock_guard lock(mutex_);
    scheduleWake();
  });
}

JobPort::~JobPort() {
  if (context_) context_.release()->deleteLater();
}

void JobPort::post(WorkerMessage message) {
  if (!queue_.push(std::move(message))) drop(message);
}

void JobPort::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiter_ = {};
  }
  for (auto& message : queue_.abandon()) drop(message);
  // No post can reach the context any more. close() may run inside a wake-up delivered to the
  // context, so it goes later; a wake-up still pending then finds no waiter.
  if (context_) context_.release()->deleteLater();
}

void JobPort::drop(WorkerMessage& message) {
  if (auto* read = std::get_if<ReadRequest>(&message)) read->reply->close();
  if (auto* write = std::get_if<WriteRequest>(&message)) write->reply->close();
}

void JobPort::scheduleWake() {
  if (closed_ || !waiter_ || queue_.empty() || wakePosted_) return;
  wakePosted_ = true;
  QMetaObject::invokeMethod(context_.get(), "wake", Qt::QueuedConnection);
}

void JobPort::wake() {
  std::coroutine_handle<> waiter;
  {
    std::lock_guard lock(mutex_);
    wakePosted_ = false;
    if (!waiter_ || queue_.empty()) return;
    waiter = std::exchange(waiter_, {});
  }
  waiter.resume();
}

void JobPort::Receive::await_suspend(std::coroutine_handle<> handle) {
  std::lock_guard lock(port.mutex_);
  if (port.context_ && port.context_->port_.expired()) port.context_->port_ = port.weak_from_this();
  port.waiter_ = handle;
  port.scheduleWake();
}

WorkerMessage JobPort::Receive::await_resume() { return std::move(*port.queue_.tryPop()); }

WorkerSide::WorkerSide(const WorkerEnvironment& environment, LanProgressThrottle::Resolution resolution)
    : app(environment.app),
      token(std::make_shared<RemoteFileCancellation>()),
      control(std::make_shared<ControlPort>(token)) {
  app->post(ControlAddress{control});
  throttle.emplace(environment.now, resolution);  // the stopwatch starts after the address went out
}

WorkerSide::~WorkerSide() { control->close(); }

void answer(WorkerSide& side, const std::function<std::any()>& body) {
  std::any value;
  std::exception_ptr failure;
  try {
    value = body();
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Posted after the handler has ended, so that the message holds the exception's last reference
  // on this side and the UI thread is the one that frees it.
  if (failure) {
    side.app->post(ErrorMessage{std::move(failure)});
    return;
  }
  side.app->post(ResultMessage{std::move(value)});
}

namespace {

// Starts the worker thread; its host posts the fault notice after an uncaught failure and the
// end notice last, after the job's state is gone.
bool startWorker(Entry entry, WorkerEnvironment environment) {
  ++g_workersRunning;
  try {
    std::thread([entry = std::move(entry), environment = std::move(environment)]() mutable {
      {
        Entry job = std::move(entry);
        try {
          job(environment);
        } catch (const std::exception& error) {
          environment.app->post(FaultNotice{error.what(), typeid(error).name()});
        } catch (...) {
          environment.app->post(FaultNotice{"unknown exception", {}});
        }
      }
      auto app = std::move(environment.app);
      environment = {};
      app->post(EndNotice{});
      app.reset();
      --g_workersRunning;
    }).detach();
  } catch (const std::system_error&) {
    --g_workersRunning;
    return false;
  }
  return true;
}

// Who to tell when the app side's token is cancelled: the worker's control port, once known.
struct ControlLink {
  std::mutex mutex;
  std::shared_ptr<ControlPort> control;

  void set(std::shared_ptr<ControlPort> port) {
    std::lock_guard lock(mutex);
    control = std::move(port);
  }
  void cancelWorker() {
    std::shared_ptr<ControlPort> port;
    {
      std::lock_guard lock(mutex);
      port = control;
    }
    if (port) port->send();
  }
};

// The clean-up on every way out of a job.
struct JobCleanup {
  std::shared_ptr<RemoteFileCancellation> cancellation;
  std::shared_ptr<JobPort> port;
  std::shared_ptr<ControlLink> link;
  RemoteFileCancellation::Remover removeListener;
  bool answered = false;

  ~JobCleanup() {
    if (removeListener) removeListener();
    port->close();
    // Left early (a callback failed, or the job was dropped): a worker waiting for a reply or
    // still working is told to stop, so it ends on its own.
    if (!answered) link->cancelWorker();
  }
};

}  // namespace

QCoro::Task<std::any> runJob(Entry entry, std::shared_ptr<RemoteFileCancellation> cancellation,
                             LanWorkerOptions options, const std::type_info& resultType) {
  if (cancellation->isCancelled()) throw RemoteFileCancelled();
  JobCleanup cleanup{cancellation, std::make_shared<JobPort>(), std::make_shared<ControlLink>(), {}};
  auto& port = *cleanup.port;
  {
    auto link = cleanup.link;
    cleanup.removeListener = cancellation->listen([link] { link->cancelWorker(); });
  }
  WorkerEnvironment environment{cleanup.port, options.workerNow};
  if (!startWorker(std::move(entry), std::move(environment))) {
    cleanup.answered = true;
    throw RemoteFilesFailure(kLanWorkerExitedMessage);
  }
  bool inputEnded = false;

  for (;;) {
    WorkerMessage message = co_await port.receive();

    if (auto* address = std::get_if<ControlAddress>(&message)) {
      cleanup.link->set(address->port);
      if (cancellation->isCancelled()) address->port->send();
      continue;
    }
    if (auto* bytes = std::get_if<ByteProgress>(&message)) {
      if (!cancellation->isCancelled() && options.onBytes) options.onBytes(bytes->bytes);
      continue;
    }
    if (auto* totals = std::get_if<TotalsMessage>(&message)) {
      if (!cancellation->isCancelled() && options.onArchiveTotals)
        options.onArchiveTotals(totals->files, totals->bytes);
      continue;
    }
    if (auto* progress = std::get_if<ProgressMessage>(&message)) {
      if (!cancellation->isCancelled() && options.onArchiveProgress) {
        options.onArchiveProgress(progress->files, progress->bytes);
      }
      continue;
    }
    if (auto* read = std::get_if<ReadRequest>(&message)) {
      auto reply = read->reply;
      // A cancelled worker no longer waits for this reply: the input is left alone.
      if (!options.input || inputEnded || cancellation->isCancelled()) {
        reply->send(InputChunk{});
        continue;
      }
      std::optional<QByteArray> chunk;
      std::exception_ptr failure;
      try {
        chunk = co_await options.input();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        reply->send(InputError{passesToWorker(failure) ? failure : nullptr});
      } else if (!chunk) {
        inputEnded = true;
        reply->send(InputChunk{});
      } else {
        reply->send(InputChunk{std::move(*chunk)});
      }
      continue;
    }
    if (auto* write = std::get_if<WriteRequest>(&message)) {
      auto reply = write->reply;
      if (!options.output || cancellation->isCancelled()) {
        reply->send(false);
        continue;
      }
      bool consumed = true;
      try {
        co_await options.output(std::move(write->bytes));
      } catch (...) {
        consumed = false;
      }
      reply->send(consumed);
      continue;
    }
    if (auto* result = std::get_if<ResultMessage>(&message)) {
      if (result->value.type() != resultType) continue;
      cleanup.answered = true;
      if (options.checkCancellationAfterResult && cancellation->isCancelled()) throw RemoteFileCancelled();
      co_return std::move(result->value);
    }
    if (auto* error = std::get_if<ErrorMessage>(&message)) {
      if (!error->error) continue;
      cleanup.answered = true;
      if (cancellation->isCancelled()) throw RemoteFileCancelled();
      std::rethrow_exception(error->error);
    }
    if (auto* fault = std::get_if<FaultNotice>(&message)) {
      AppLog::write({log_category::kCrash, "background worker ended with a programming error",
                     fault->fault + (fault->stack.empty() ? "" : " (" + fault->stack + ")")});
    }
    if (std::holds_alternative<FaultNotice>(message) || std::holds_alternative<EndNotice>(message)) {
      cleanup.answered = true;
      if (cancellation->isCancelled()) throw RemoteFileCancelled();
      throw RemoteFilesFailure(kLanWorkerExitedMessage);
    }
  }
}

}  // namespace lan_worker_detail

namespace lan_worker_detail {
namespace {

// The streaming form's worker side: requests to the job port, each waiting for its reply.
class ArchiveWorkerSide final : public ArchiveWorker {
 public:
  explicit ArchiveWorkerSide(const WorkerEnvironment& environment);
  ~ArchiveWorkerSide() override;

  std::optional<std::vector<std::uint8_t>> nextInput() override;
  using ArchiveWorker::output;
  void output(std::span<const std::uint8_t> bytes) override;
  void progress(std::int64_t files, std::int64_t bytes) override;
  void totals(std::int64_t files, std::int64_t bytes) override;
  const RemoteFileCancellation& cancellation() const override { return *side_.token; }
  ArchiveChunkSource& inputSource() override;
  void close() override { side_.control->close(); }

  WorkerSide& side() { return side_; }  // for the worker host

 private:
  class InputSource;
  std::optional<Reply> exchange(const std::function<WorkerMessage(std::shared_ptr<ReplyPort>)>& request);
  std::optional<QByteArray> nextChunk();

  WorkerSide side_;
  bool inputEnded_ = false;
  std::unique_ptr<InputSource> source_;
};

class ArchiveWorkerSide::InputSource final : public ArchiveChunkSource {
 public:
  explicit InputSource(ArchiveWorkerSide& worker) : worker_(worker) {}

  bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) override {
    cancellation.throwIfCancelled();
    if (closed_) return false;
    auto bytes = worker_.nextChunk();
    if (!bytes) {
      // The decoder must tell a cancelled stream from a short one.
      cancellation.throwIfCancelled();
      worker_.cancellation().throwIfCancelled();
      return false;
    }
    current_ = std::move(*bytes);
    chunk = std::span(reinterpret_cast<const std::uint8_t*>(current_.constData()),
                      static_cast<std::size_t>(current_.size()));
    return true;
  }
  void close() override { closed_ = true; }

 private:
  ArchiveWorkerSide& worker_;
  QByteArray current_;
  bool closed_ = false;
};

ArchiveWorkerSide::ArchiveWorkerSide(const WorkerEnvironment& environment)
    : side_(environment, LanProgressThrottle::Resolution::milliseconds) {}

ArchiveWorkerSide::~ArchiveWorkerSide() = default;

std::optional<Reply> ArchiveWorkerSide::exchange(
    const std::function<WorkerMessage(std::shared_ptr<ReplyPort>)>& request) {
  auto reply = std::make_shared<ReplyPort>();
  CancellationListenerScope release(*side_.token, [reply] { reply->close(); });
  if (side_.token->isCancelled()) return std::nullopt;
  side_.app->post(request(reply));
  return reply->wait();
}

std::optional<std::vector<std::uint8_t>> ArchiveWorkerSide::nextInput() {
  auto chunk = nextChunk();
  if (!chunk) return std::nullopt;
  return std::vector<std::uint8_t>(chunk->constBegin(), chunk->constEnd());
}

std::optional<QByteArray> ArchiveWorkerSide::nextChunk() {
  if (inputEnded_) return std::nullopt;
  auto reply = exchange([](std::shared_ptr<ReplyPort> port) { return ReadRequest{std::move(port)}; });
  if (side_.token->isCancelled()) {
    inputEnded_ = true;
    return std::nullopt;
  }
  if (reply) {
    if (auto* chunk = std::get_if<InputChunk>(&*reply)) {
      if (!chunk->bytes) inputEnded_ = true;
      return std::move(chunk->bytes);
    }
    if (auto* error = std::get_if<InputError>(&*reply); error && error->failure) {
      std::rethrow_exception(error->failure);
    }
  }
  throw SharedArchiveFailure(kArchiveStreamBrokenMessage);
}

void ArchiveWorkerSide::output(std::span<const std::uint8_t> bytes) {
  auto reply = exchange([bytes](std::shared_ptr<ReplyPort> port) {
    return WriteRequest{std::move(port),
                        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))};
  });
  side_.token->throwIfCancelled();
  if (reply) {
    if (auto* consumed = std::get_if<bool>(&*reply); consumed && *consumed) return;
  }
  throw LanConnectionFailure(kArchiveStreamBrokenMessage);
}

void ArchiveWorkerSide::progress(std::int64_t files, std::int64_t bytes) {
  if (side_.throttle->admit()) side_.app->post(ProgressMessage{files, bytes});
}

void ArchiveWorkerSide::totals(std::int64_t files, std::int64_t bytes) { side_.app->post(TotalsMessage{files, bytes}); }

ArchiveChunkSource& ArchiveWorkerSide::inputSource() {
  if (!source_) source_ = std::make_unique<InputSource>(*this);
  return *source_;
}

}  // namespace

QCoro::Task<std::any> runSimpleJob(AnySimpleBody body, std::shared_ptr<RemoteFileCancellation> cancellation,
                                   LanWorkerOptions options, const std::type_info& resultType) {
  Entry entry = [body = std::move(body)](const WorkerEnvironment& environment) {
    WorkerSide side(environment, LanProgressThrottle::Resolution::microseconds);
    const std::function<void(std::int64_t)> progress = [&side](std::int64_t bytes) {
      if (side.throttle->admit()) side.app->post(ByteProgress{bytes});
    };
    answer(side, [&] { return body(*side.token, progress); });
  };
  return runJob(std::move(entry), std::move(cancellation), std::move(options), resultType);
}

QCoro::Task<std::any> runArchiveJob(AnyArchiveBody body, std::shared_ptr<RemoteFileCancellation> cancellation,
                                    LanWorkerOptions options, const std::type_info& resultType) {
  Entry entry = [body = std::move(body)](const WorkerEnvironment& environment) {
    ArchiveWorkerSide worker(environment);
    answer(worker.side(), [&] { return body(worker); });
  };
  return runJob(std::move(entry), std::move(cancellation), std::move(options), resultType);
}

}  // namespace lan_worker_detail

QCoro::Task<SharedArchivePlan> scanArchive(std::string folderPath, SharedArchiveLimits limits,
                                           std::shared_ptr<RemoteFileCancellation> cancellation) {
  std::function<SharedArchivePlan(ArchiveWorker&)> body = [folderPath = std::move(folderPath),
                                                           limits](ArchiveWorker& worker) {
    return SharedArchivePlan::scan(folderPath, limits, worker.cancellation());
  };
  co_return co_await runArchiveWorkerJob<SharedArchivePlan>(std::move(body), std::move(cancellation));
}

QCoro::Task<SharedArchivePlan> scanArchive(SharedTransferDirectory folder, SharedArchiveLimits limits,
                                           std::shared_ptr<RemoteFileCancellation> cancellation) {
  auto held = std::make_shared<SharedTransferDirectory>(std::move(folder));
  std::function<SharedArchivePlan(ArchiveWorker&)> body = [held, limits](ArchiveWorker& worker) {
    return SharedArchivePlan::scan(std::move(held->descriptor), held->path.string(), limits, worker.cancellation());
  };
  co_return co_await runArchiveWorkerJob<SharedArchivePlan>(std::move(body), std::move(cancellation));
}

QCoro::Task<ArchiveSummary> sendArchiveBody(SharedArchivePlan plan,
                                            std::shared_ptr<RemoteFileCancellation> cancellation,
                                            std::function<void(std::int64_t files, std::int64_t bytes)> onProgress,
                                            std::function<QCoro::Task<void>(QByteArray)> output) {
  std::function<ArchiveSummary(ArchiveWorker&)> body = [plan = std::move(plan)](ArchiveWorker& worker) {
    std::optional<ArchiveSummary> summary;
    std::vector<std::uint8_t> pending;  // reused: its bytes are copied as they cross
    pending.reserve(kArchiveChunkBytes + 2 * SharedArchiveCodec::kBlockSize);
    SharedArchiveCodec().encode(
        plan, worker.cancellation(),
        [&](std::span<const std::uint8_t> emitted) {
          pending.insert(pending.end(), emitted.begin(), emitted.end());
          if (pending.size() < kArchiveChunkBytes) return;
          worker.output(std::span<const std::uint8_t>(pending));
          pending.clear();
        },
        [&](const ArchiveSummary& reported) { summary = reported; },
        [&](std::int64_t files, std::int64_t bytes) { worker.progress(files, bytes); });
    if (!pending.empty()) worker.output(std::span<const std::uint8_t>(pending));
    if (!summary) throw std::logic_error("the archive encoder ended without a summary");
    return *summary;
  };
  LanWorkerOptions options;
  options.onArchiveProgress = std::move(onProgress);
  options.output = std::move(output);
  co_return co_await runArchiveWorkerJob<ArchiveSummary>(std::move(body), std::move(cancellation), std::move(options));
}

QCoro::Task<ArchiveSummary> receiveArchiveBody(std::function<QCoro::Task<std::optional<QByteArray>>()> input,
                                               std::string targetDirectory, SharedArchiveLimits limits,
                                               std::optional<std::int64_t> declaredBytes,
                                               std::shared_ptr<RemoteFileCancellation> cancellation,
                                               std::function<void(std::int64_t files, std::int64_t bytes)> onProgress) {
  std::function<ArchiveSummary(ArchiveWorker&)> body = [targetDirectory = std::move(targetDirectory), limits,
                                                        declaredBytes](ArchiveWorker& worker) {
    return SharedArchiveCodec().decode(worker.inputSource(), targetDirectory, limits, worker.cancellation(),
                                       declaredBytes,
                                       [&](std::int64_t files, std::int64_t bytes) { worker.progress(files, bytes); });
  };
  LanWorkerOptions options;
  options.input = std::move(input);
  options.onArchiveProgress = std::move(onProgress);
  co_return co_await runArchiveWorkerJob<ArchiveSummary>(std::move(body), std::move(cancellation), std::move(options));
}

}  // namespace velmora

#include "lan_worker.moc"
