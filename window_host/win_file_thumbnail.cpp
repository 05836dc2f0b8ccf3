#include "win_file_thumbnail.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QObject>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "channels/standard_codec.h"

namespace velmora::host {

namespace {

using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;

struct Job {
  std::uint64_t id;
  std::string path;  // empty: refused before it reached the worker
  bool decode;
};

struct Result {
  std::uint64_t id;
  QByteArray bytes;
};

// Woken by name from the worker: the queued call carries no data of ours, the results wait
// under the worker's mutex.
class ResultsTarget : public QObject {
  Q_OBJECT
 public:
  std::function<void()> onResults;  // set and called on the UI thread only
  Q_INVOKABLE void deliver() {
    if (onResults) onResults();
  }
};

// Shared by the UI thread and the worker, which holds the second reference and may outlive
// the component by the job it has taken.
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::deque<Result> results;
  QObject* target = nullptr;  // where results are posted; cleared when the component goes
  bool ending = false;
  std::shared_ptr<ThumbnailMaker> maker;
};

// A text argument of at most 32,768 bytes, valid UTF-8, without a zero byte; else empty.
std::string acceptedPath(const std::string& text) {
  if (text.size() > WinFileThumbnail::kMaxPathBytes || text.find('\0') != std::string::npos ||
      !channels::isValidUtf8(text)) {
    return {};
  }
  return text;
}

}  // namespace

struct WinFileThumbnail::Impl {
  std::shared_ptr<Worker> worker = std::make_shared<Worker>();
  std::unique_ptr<channels::MethodChannel> channel;
  std::map<std::uint64_t, std::unique_ptr<MethodResult>> pending;
  std::uint64_t lastId = 0;
  ResultsTarget target;  // lives on the UI thread; results are delivered through its event queue

  void handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
    const bool decode = call.method == "decodeImage";
    if (!decode && call.method != "generate") {
      result->notImplemented();
      return;
    }
    if (!call.arguments.is<std::string>() || pending.size() >= kMaxPending) {
      result->success();
      return;
    }
    const std::uint64_t id = ++lastId;
    pending.emplace(id, std::move(result));
    Job job{id, acceptedPath(call.arguments.as<std::string>()), decode};
    {
      std::lock_guard lock(worker->mutex);
      worker->jobs.push_back(std::move(job));
    }
    worker->wake.notify_one();
  }

  void deliver() {
    std::deque<Result> results;
    {
      std::lock_guard lock(worker->mutex);
      results.swap(worker->results);
    }
    for (auto& r : results) {
      auto it = pending.find(r.id);
      if (it == pending.end()) continue;
      std::unique_ptr<MethodResult> answer = std::move(it->second);
      pending.erase(it);
      if (r.bytes.isEmpty()) {
        answer->success();
      } else {
        answer->success(EncodableValue(std::vector<uint8_t>(r.bytes.begin(), r.bytes.end())));
      }
    }
  }

  static void run(std::shared_ptr<Worker> w) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(w->mutex);
        w->wake.wait(lock, [&] { return w->ending || !w->jobs.empty(); });
        if (w->ending) return;
        job = std::move(w->jobs.front());
        w->jobs.pop_front();
      }
      QByteArray bytes;
      if (!job.path.empty()) {
        try {
          bytes = job.decode ? w->maker->decodeImage(job.path) : w->maker->generate(job.path);
        } catch (...) {
          bytes.clear();
        }
      }
      std::lock_guard lock(w->mutex);
      if (w->ending || !w->target) continue;  // the component is gone: dropped
      w->results.push_back({job.id, std::move(bytes)});
      // Posted under the lock: the target cannot go between the check and the post. A queued
      // call whose target is gone by then is dropped by the event loop.
      QMetaObject::invokeMethod(w->target, "deliver", Qt::QueuedConnection);
    }
  }
};

WinFileThumbnail::WinFileThumbnail(channels::BinaryMessenger& messenger, std::shared_ptr<ThumbnailMaker> maker)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->worker->maker = maker ? std::move(maker) : makeDesktopThumbnailMaker();
  impl->worker->target = &impl->target;
  impl->target.onResults = [impl] { impl->deliver(); };
  impl->channel = std::make_unique<channels::MethodChannel>(messenger, kFileThumbnailChannel);
  std::thread(&Impl::run, impl->worker).detach();
  impl->channel->setMethodCallHandler(
      [impl](const MethodCall& call, std::unique_ptr<MethodResult> result) { impl->handle(call, std::move(result)); });
}

WinFileThumbnail::~WinFileThumbnail() {
  impl_->channel->clearHandler();
  {
    std::lock_guard lock(impl_->worker->mutex);
    impl_->worker->target = nullptr;
    impl_->worker->ending = true;
    impl_->worker->jobs.clear();
    impl_->worker->results.clear();
  }
  impl_->worker->wake.notify_all();
  for (auto& [id, result] : impl_->pending) result->success();
  impl_->pending.clear();
}

std::size_t WinFileThumbnail::pending() const { return impl_->pending.size(); }

}  // namespace velmora::host

#include "win_file_thumbnail.moc"
