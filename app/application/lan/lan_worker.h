#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "files/archive_chunk_source.h"
#include "files/message_queue.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_limits.h"
#include "files/shared_archive_plan.h"
#include "files/shared_transfer_names.h"

namespace velmora {

// A pause of `duration` that ends early, with RemoteFileCancelled, when the token is cancelled;
// it throws at once, starting no timer, when the token already is.
QCoro::Task<void> waitCancellable(const RemoteFileCancellation& cancellation, std::chrono::milliseconds duration,
                                  Clock& clock = Clock::instance());

// The app side's part of one background job. Every callback runs on the UI thread, one message
// at a time; the job waits for a pending `input` or `output`, so those end promptly on their own
// when the job's token is cancelled.
struct LanWorkerOptions {
  std::function<void(std::int64_t)> onBytes;                      // byte progress (simple form)
  std::function<QCoro::Task<std::optional<QByteArray>>()> input;  // next chunk; nothing at the end
  std::function<QCoro::Task<void>(QByteArray)> output;            // consumes one chunk
  std::function<void(std::int64_t files, std::int64_t bytes)> onArchiveProgress;
  std::function<void(std::int64_t files, std::int64_t bytes)> onArchiveTotals;
  bool checkCancellationAfterResult = true;
  // The worker's stopwatch (time since any fixed point); a steady clock unless a test sets it.
  // Called on the worker thread.
  std::function<std::chrono::microseconds()> workerNow;
};

// Lets through the first call and then at most one per 150 ms; dropped calls are not resent.
// The simple form compares microseconds, the streaming form whole milliseconds.
class LanProgressThrottle {
 public:
  using Now = std::function<std::chrono::microseconds()>;
  enum class Resolution { microseconds, milliseconds };

  LanProgressThrottle(Now now, Resolution resolution);
  bool admit();

 private:
  Now now_;
  Resolution resolution_;
  std::chrono::microseconds start_;
  std::chrono::microseconds last_;
};

// Background workers started by this process that have not ended yet.
int lanWorkersRunning();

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

// The app side of every job (a type-erased result, checked against `resultType`).
QCoro::Task<std::any> runJob(Entry entry, std::shared_ptr<RemoteFileCancellation> cancellation,
                             LanWorkerOptions options, const std::type_info& resultType);

}  // namespace lan_worker_detail

// The worker side of the streaming form; lives on the worker thread only.
class ArchiveWorker {
 public:
  explicit ArchiveWorker(const lan_worker_detail::WorkerEnvironment& environment);
  ~ArchiveWorker();
  ArchiveWorker(const ArchiveWorker&) = delete;
  ArchiveWorker& operator=(const ArchiveWorker&) = delete;

  // The next chunk of the app side's input; nothing at the end, and quietly nothing once
  // cancelled. Throws the app side's RemoteFilesFailure or RemoteFileCancelled, or
  // SharedArchiveFailure "目录流已中断".
  std::optional<std::vector<std::uint8_t>> nextInput();
  // Returns once the app side consumed the bytes. Throws RemoteFileCancelled when cancelled
  // meanwhile, else LanConnectionFailure "目录流已中断" when they were not consumed.
  void output(std::vector<std::uint8_t> bytes) { output(std::span<const std::uint8_t>(bytes)); }
  void output(std::span<const std::uint8_t> bytes);
  void progress(std::int64_t files, std::int64_t bytes);  // throttled to one per 150 ms
  void totals(std::int64_t files, std::int64_t bytes);
  const RemoteFileCancellation& cancellation() const { return *side_.token; }
  // nextInput as a source for the archive decoder; it throws RemoteFileCancelled at a cancelled end.
  ArchiveChunkSource& inputSource();
  // Closes the control port: later cancel messages are dropped.
  void close() { side_.control->close(); }

  lan_worker_detail::WorkerSide& side() { return side_; }  // for the worker host

 private:
  class InputSource;
  std::optional<lan_worker_detail::Reply> exchange(
      const std::function<lan_worker_detail::WorkerMessage(std::shared_ptr<lan_worker_detail::ReplyPort>)>& request);
  std::optional<QByteArray> nextChunk();

  lan_worker_detail::WorkerSide side_;
  bool inputEnded_ = false;
  std::unique_ptr<InputSource> source_;
};

namespace lan_worker_detail {

template <class Result>
using SimpleBody = std::function<Result(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)>;

template <class Result>
void lanWorker(const WorkerEnvironment& environment, const SimpleBody<Result>& body) {
  WorkerSide side(environment, LanProgressThrottle::Resolution::microseconds);
  const std::function<void(std::int64_t)> progress = [&side](std::int64_t bytes) {
    if (side.throttle->admit()) side.app->post(ByteProgress{bytes});
  };
  answer(side, [&]() -> std::any { return std::any(body(*side.token, progress)); });
}

template <class Result>
void runArchiveWorker(const WorkerEnvironment& environment, const std::function<Result(ArchiveWorker&)>& body) {
  ArchiveWorker worker(environment);
  answer(worker.side(), [&]() -> std::any { return std::any(body(worker)); });
}

}  // namespace lan_worker_detail

// Runs `body` on a worker thread of its own and returns its result on the UI thread. The body
// gets a worker-local token (cancelled when `cancellation` is) and a throttled byte-progress
// function that reaches `options.onBytes`. Cancellation wins over every other outcome (see
// `checkCancellationAfterResult`); a worker that ends without answering fails with
// "局域网传输进程已退出，请重试". The result type must be copyable. Callers inside coroutines
// build `body` as a named local first.
template <class Result>
QCoro::Task<Result> runLanWorker(
    std::function<Result(const RemoteFileCancellation&, const std::function<void(std::int64_t)>& progress)> body,
    std::shared_ptr<RemoteFileCancellation> cancellation, LanWorkerOptions options = {}) {
  lan_worker_detail::Entry entry = [body = std::move(body)](const lan_worker_detail::WorkerEnvironment& environment) {
    lan_worker_detail::lanWorker<Result>(environment, body);
  };
  std::any value =
      co_await lan_worker_detail::runJob(std::move(entry), std::move(cancellation), std::move(options), typeid(Result));
  co_return std::any_cast<Result>(std::move(value));
}

// The streaming form: the body pulls `options.input`, feeds `options.output` and reports file
// and byte counts through the ArchiveWorker.
template <class Result>
QCoro::Task<Result> runArchiveWorkerJob(std::function<Result(ArchiveWorker&)> body,
                                        std::shared_ptr<RemoteFileCancellation> cancellation,
                                        LanWorkerOptions options = {}) {
  lan_worker_detail::Entry entry = [body = std::move(body)](const lan_worker_detail::WorkerEnvironment& environment) {
    lan_worker_detail::runArchiveWorker<Result>(environment, body);
  };
  std::any value =
      co_await lan_worker_detail::runJob(std::move(entry), std::move(cancellation), std::move(options), typeid(Result));
  co_return std::any_cast<Result>(std::move(value));
}

// The encoder emits many small writes (headers, 64 KiB blocks, digests); sendArchiveBody
// hands them on gathered into chunks of at least this size (but the last), one chunk in
// flight: fewer wake-ups of the UI thread per byte.
inline constexpr std::size_t kArchiveChunkBytes = 256 * 1024;

// Scans a folder for an archive in a worker.
QCoro::Task<SharedArchivePlan> scanArchive(std::string folderPath, SharedArchiveLimits limits,
                                           std::shared_ptr<RemoteFileCancellation> cancellation);
// The same for a folder already open for reading: the scan starts from its descriptor.
QCoro::Task<SharedArchivePlan> scanArchive(SharedTransferDirectory folder, SharedArchiveLimits limits,
                                           std::shared_ptr<RemoteFileCancellation> cancellation);

// Encodes the plan in a worker and hands the stream to `output` one chunk at a time, the next
// only after the previous was consumed.
QCoro::Task<ArchiveSummary> sendArchiveBody(SharedArchivePlan plan,
                                            std::shared_ptr<RemoteFileCancellation> cancellation,
                                            std::function<void(std::int64_t files, std::int64_t bytes)> onProgress,
                                            std::function<QCoro::Task<void>(QByteArray)> output);

// Decodes the stream that `input` gives into `targetDirectory` in a worker, within the limits
// and, when given, held to the declared total of file bytes.
QCoro::Task<ArchiveSummary> receiveArchiveBody(std::function<QCoro::Task<std::optional<QByteArray>>()> input,
                                               std::string targetDirectory, SharedArchiveLimits limits,
                                               std::optional<std::int64_t> declaredBytes,
                                               std::shared_ptr<RemoteFileCancellation> cancellation,
                                               std::function<void(std::int64_t files, std::int64_t bytes)> onProgress);

}  // namespace velmora
