#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "files/archive_chunk_source.h"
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

// The worker side of the streaming form, as its body sees it; lives on the worker thread only.
class ArchiveWorker {
 public:
  virtual ~ArchiveWorker() = default;
  ArchiveWorker(const ArchiveWorker&) = delete;
  ArchiveWorker& operator=(const ArchiveWorker&) = delete;

  // The next chunk of the app side's input; nothing at the end, and quietly nothing once
  // cancelled. Throws the app side's RemoteFilesFailure or RemoteFileCancelled, or
  // SharedArchiveFailure "目录流已中断".
  virtual std::optional<std::vector<std::uint8_t>> nextInput() = 0;
  // Returns once the app side consumed the bytes. Throws RemoteFileCancelled when cancelled
  // meanwhile, else LanConnectionFailure "目录流已中断" when they were not consumed.
  void output(std::vector<std::uint8_t> bytes) { output(std::span<const std::uint8_t>(bytes)); }
  virtual void output(std::span<const std::uint8_t> bytes) = 0;
  virtual void progress(std::int64_t files, std::int64_t bytes) = 0;  // throttled to one per 150 ms
  virtual void totals(std::int64_t files, std::int64_t bytes) = 0;
  virtual const RemoteFileCancellation& cancellation() const = 0;
  // nextInput as a source for the archive decoder; it throws RemoteFileCancelled at a cancelled end.
  virtual ArchiveChunkSource& inputSource() = 0;
  // Closes the control port: later cancel messages are dropped.
  virtual void close() = 0;

 protected:
  ArchiveWorker() = default;
};

// The two job forms with their results type-erased; runLanWorker and runArchiveWorkerJob below
// are their typed faces. The result is checked against `resultType`.
namespace lan_worker_detail {

using AnySimpleBody = std::function<std::any(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)>;
using AnyArchiveBody = std::function<std::any(ArchiveWorker&)>;

QCoro::Task<std::any> runSimpleJob(AnySimpleBody body, std::shared_ptr<RemoteFileCancellation> cancellation,
                                   LanWorkerOptions options, const std::type_info& resultType);
QCoro::Task<std::any> runArchiveJob(AnyArchiveBody body, std::shared_ptr<RemoteFileCancellation> cancellation,
                                    LanWorkerOptions options, const std::type_info& resultType);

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
  lan_worker_detail::AnySimpleBody erased = [body = std::move(body)](
                                                const RemoteFileCancellation& token,
                                                const std::function<void(std::int64_t)>& progress) -> std::any {
    return std::any(body(token, progress));
  };
  std::any value = co_await lan_worker_detail::runSimpleJob(std::move(erased), std::move(cancellation),
                                                            std::move(options), typeid(Result));
  co_return std::any_cast<Result>(std::move(value));
}

// The streaming form: the body pulls `options.input`, feeds `options.output` and reports file
// and byte counts through the ArchiveWorker.
template <class Result>
QCoro::Task<Result> runArchiveWorkerJob(std::function<Result(ArchiveWorker&)> body,
                                        std::shared_ptr<RemoteFileCancellation> cancellation,
                                        LanWorkerOptions options = {}) {
  lan_worker_detail::AnyArchiveBody erased = [body = std::move(body)](ArchiveWorker& worker) -> std::any {
    return std::any(body(worker));
  };
  std::any value = co_await lan_worker_detail::runArchiveJob(std::move(erased), std::move(cancellation),
                                                             std::move(options), typeid(Result));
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
