#include "win_file_drag.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <xcb/xcb.h>

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QWindow>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "drop_folder_discovery.h"
#include "file_drag_rules.h"

namespace velmora::host {

namespace {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResponse;
using channels::MethodResult;

constexpr const char* kUriList = "text/uri-list";

std::atomic<int> g_running{0};

struct WritePromise {
  std::int64_t id;
  std::string path;
  bool releasedElsewhere;
};
struct ExportEnd {
  std::int64_t id;
  std::string name;
  DragOutOutcome outcome;
};
struct RecycleEnd {
  std::uint64_t call;
  bool recycled;
};
using Message = std::variant<WritePromise, ExportEnd, RecycleEnd>;

// Shared by the component, its threads and the app's answer to a writePromise: the threads may
// outlive the component.
struct Lifetime {
  std::mutex mutex;
  std::condition_variable answered;
  QObject* target = nullptr;  // where messages are posted; cleared when the component goes
  std::deque<Message> messages;
  std::atomic<bool> exportBusy{false};
  std::map<std::int64_t, bool> written;                         // the app's answers to writePromises, by drag-out id
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once the component is gone

  ~Lifetime() {
    if (stopFd >= 0) ::close(stopFd);
  }

  // Posted under the lock, so the target cannot go between the check and the post; a queued
  // call left over when it goes is dropped with it.
  bool postLocked(Message message) {
    if (!target) return false;
    messages.push_back(std::move(message));
    QMetaObject::invokeMethod(target, "deliver", Qt::QueuedConnection);
    return true;
  }
  bool post(Message message) {
    std::lock_guard lock(mutex);
    return postLocked(std::move(message));
  }
};

template <typename Body>
bool startThread(Body body) {
  g_running.fetch_add(1);
  try {
    std::thread([body = std::move(body)]() mutable {
      {
        Body local = std::move(body);
        local();
      }
      g_running.fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    g_running.fetch_sub(1);
    return false;
  }
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

EncodableValue position(QPointF at) {
  return EncodableMap{{EncodableValue("x"), EncodableValue(at.x())}, {EncodableValue("y"), EncodableValue(at.y())}};
}

xcb_connection_t* qtConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

class FileDragHost : public QObject {
  Q_OBJECT
 public:
  FileDragHost(QWindow& window, channels::BinaryMessenger& messenger, WinFileDrag::Options options)
      : window_(window),
        channel_(std::make_unique<channels::MethodChannel>(messenger, kFileDragChannel)),
        options_(std::move(options)),
        hostname_(hostName()) {
    if (!options_.recycle) options_.recycle = &::platform::recycleIfUnchanged;
    life_->target = this;
    window_.installEventFilter(this);
    channel_->setMethodCallHandler(
        [this](const MethodCall& call, std::unique_ptr<MethodResult> result) { handle(call, std::move(result)); });
  }

  ~FileDragHost() override {
    window_.removeEventFilter(this);
    channel_->clearHandler();
    {
      std::lock_guard lock(life_->mutex);
      life_->target = nullptr;
      life_->messages.clear();
    }
    // A drag-out under way leaves its target and ends; one waiting for the app's answer gives up.
    const std::uint64_t one = 1;
    if (life_->stopFd >= 0 && ::write(life_->stopFd, &one, sizeof(one)) < 0) {
      // Nothing to do: the drag-out then ends with the user's release.
    }
    life_->answered.notify_all();
    for (auto& [call, result] : recycles_) result->success(EncodableValue(false));
    recycles_.clear();
  }

  Q_INVOKABLE void deliver() {
    std::deque<Message> messages;
    {
      std::lock_guard lock(life_->mutex);
      messages.swap(life_->messages);
    }
    for (Message& message : messages) {
      if (auto* promise = std::get_if<WritePromise>(&message)) {
        raiseIfReleasedElsewhere(promise->releasedElsewhere);
        std::shared_ptr<Lifetime> life = life_;
        const std::int64_t id = promise->id;
        channel_->invokeMethod(
            "writePromise", exportMessage(promise->id, "path", promise->path), [life, id](MethodResponse response) {
              std::lock_guard lock(life->mutex);
              life->written[id] = response.kind == MethodResponse::Kind::kSuccess && response.value.is<std::string>() &&
                                  response.value.as<std::string>() == "written";
              life->answered.notify_all();
            });
      } else if (auto* end = std::get_if<ExportEnd>(&message)) {
        finishExport(*end);
      } else if (auto* recycled = std::get_if<RecycleEnd>(&message)) {
        auto it = recycles_.find(recycled->call);
        if (it == recycles_.end()) continue;
        std::unique_ptr<MethodResult> result = std::move(it->second);
        recycles_.erase(it);
        result->success(EncodableValue(recycled->recycled));
      }
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_) return false;
    switch (event->type()) {
      case QEvent::DragEnter: {
        auto* enter = static_cast<QDragEnterEvent*>(event);
        hasFiles_ = enabled_ && carriesFiles(enter->mimeData());
        reportPosition(enter, "dragEntered");
        return true;
      }
      case QEvent::DragMove:
        reportPosition(static_cast<QDragMoveEvent*>(event), "dragUpdated");
        return true;
      case QEvent::DragLeave:
        dragLeft();
        return true;
      case QEvent::Drop:
        drop(static_cast<QDropEvent*>(event));
        return true;
      default:
        return false;
    }
  }

 private:
  void handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
    const EncodableValue& arguments = call.arguments;
    if (call.method == "setEnabled") {
      enabled_ = arguments.is<bool>() && arguments.as<bool>();
      if (!enabled_) regions_.clear();
      result->success();
    } else if (call.method == "setDropRegions") {
      setDropRegions(arguments);
      result->success();
    } else if (call.method == "recycle") {
      recycle(arguments, std::move(result));
    } else if (call.method == "beginExport") {
      beginExport(arguments, std::move(result));
    } else {
      result->notImplemented();
    }
  }

  void setDropRegions(const EncodableValue& arguments) {
    std::vector<std::optional<double>> numbers;
    if (arguments.is<EncodableList>()) {
      for (const EncodableValue& v : arguments.as<EncodableList>()) {
        numbers.push_back(v.is<double>() ? std::optional<double>(v.as<double>()) : std::nullopt);
      }
    } else if (arguments.is<std::vector<double>>()) {
      for (double v : arguments.as<std::vector<double>>()) numbers.push_back(v);
    } else {
      return;
    }
    regions_.set(numbers);
  }

  bool carriesFiles(const QMimeData* data) const {
    if (!data || !data->hasFormat(kUriList)) return false;
    const QByteArray bytes = data->data(kUriList);
    return !localPathsOfUriList(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), hostname_,
                                0)
                .empty();
  }

  void reportPosition(QDragMoveEvent* event, const char* method) {
    const QPointF at = event->position();
    if (enabled_ && hasFiles_) {
      channel_->invokeMethodNoReply(method, position(at));
      // Only a copy: a drop taken as a move would have the source delete its files.
      if (regions_.accepts(at.x(), at.y()) && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
      }
    }
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
  }

  void dragLeft() {
    if (hasFiles_) channel_->invokeMethodNoReply("dragExited");
    hasFiles_ = false;
  }

  void drop(QDropEvent* event) {
    const QPointF at = event->position();
    const bool wanted =
        (event->possibleActions() & Qt::CopyAction) && enabled_ && hasFiles_ && regions_.accepts(at.x(), at.y());
    event->setDropAction(Qt::IgnoreAction);
    if (wanted) {
      std::vector<std::string> paths;
      if (const QMimeData* data = event->mimeData(); data && data->hasFormat(kUriList)) {
        const QByteArray bytes = data->data(kUriList);
        paths =
            localPathsOfUriList(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), hostname_);
      }
      if (!paths.empty() && paths.size() <= kMaxDroppedFiles) {
        EncodableList list;
        for (std::string& path : paths) list.emplace_back(std::move(path));
        channel_->invokeMethodNoReply("performDrag", EncodableMap{{EncodableValue("paths"), EncodableValue(list)},
                                                                  {EncodableValue("x"), EncodableValue(at.x())},
                                                                  {EncodableValue("y"), EncodableValue(at.y())}});
        hasFiles_ = false;
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
      }
    }
    event->ignore();
    dragLeft();
  }

  bool leftButtonDown() const {
    xcb_connection_t* c = qtConnection();
    if (!c) return false;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(c, xcb_query_pointer(c, static_cast<xcb_window_t>(window_.winId())), nullptr);
    const bool down = reply && (reply->mask & XCB_BUTTON_MASK_1);
    std::free(reply);
    return down;
  }

  // The press that starts a drag-out gave the window an implicit grab of the pointer (core or
  // XInput 2); the drag-out's own grab needs it released, and seen by the server, first.
  void releaseMouse() {
    window_.setMouseGrabEnabled(false);
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  void beginExport(const EncodableValue& arguments, std::unique_ptr<MethodResult> result) {
    const std::int64_t id = channels::readInt(arguments, "id");
    const std::string name = channels::readString(arguments, "name");
    if (id < 1 || !exportNameAllowed(name) || !leftButtonDown() || life_->exportBusy.exchange(true)) {
      result->success(EncodableValue("unavailable"));
      return;
    }
    releaseMouse();
    DragOutRequest request;
    request.display = qEnvironmentVariable("DISPLAY").toStdString();
    request.ownWindow = static_cast<std::uint32_t>(window_.winId());
    request.name = name;
    request.hostname = hostname_;
    request.limits = options_.limits;
    std::shared_ptr<Lifetime> life = life_;
    const bool started = startThread([life, request = std::move(request), id] {
      bool released = false;
      DragOutWriter writeTo = [&life, &released, id](const std::string& path, bool releasedElsewhere) {
        std::unique_lock lock(life->mutex);
        // The drag itself is over: while the app asks the user and writes, the next drag-out may
        // begin (the app refuses a second write while one runs).
        life->exportBusy = false;
        released = true;
        if (!life->postLocked(WritePromise{id, path, releasedElsewhere})) return false;
        life->answered.wait(lock, [&] { return life->written.count(id) > 0 || !life->target; });
        const auto it = life->written.find(id);
        const bool written = it != life->written.end() && it->second;
        if (it != life->written.end()) life->written.erase(it);
        return written;
      };
      const DragOutOutcome outcome = runDragOut(request, writeTo, life->stopFd);
      std::lock_guard lock(life->mutex);
      if (!released) life->exportBusy = false;
      if (outcome.end != DragOutEnd::promised) life->postLocked(ExportEnd{id, request.name, outcome});
    });
    if (!started) {
      life_->exportBusy = false;
      result->success(EncodableValue("unavailable"));
      return;
    }
    result->success(EncodableValue("started"));
  }

  void finishExport(const ExportEnd& end) {
    raiseIfReleasedElsewhere(end.outcome.releasedElsewhere);
    if (end.outcome.end == DragOutEnd::desktop) {
      const std::string folder = desktopDropFolder();
      if (!folder.empty()) {
        channel_->invokeMethodNoReply("writePromise", exportMessage(end.id, "path", joinPath(folder, end.name)));
        return;
      }
    }
    const char* status = end.outcome.end == DragOutEnd::cancelled ? "cancelled" : "invalid";
    channel_->invokeMethodNoReply("completeExport", exportMessage(end.id, "status", status));
  }

  static EncodableValue exportMessage(std::int64_t id, const char* key, const std::string& value) {
    return EncodableMap{{EncodableValue("id"), EncodableValue(id)}, {EncodableValue(key), EncodableValue(value)}};
  }

  void raiseIfReleasedElsewhere(bool releasedElsewhere) {
    // The app's dialog about the item then shows in front.
    if (!releasedElsewhere || !window_.isVisible() || (window_.windowStates() & Qt::WindowMinimized)) return;
    window_.raise();
    window_.requestActivate();
  }

  void recycle(const EncodableValue& arguments, std::unique_ptr<MethodResult> result) {
    const std::string path = channels::readString(arguments, "path");
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      result->success(EncodableValue(false));
      return;
    }
    const ::platform::RecycleIdentity identity = ::platform::RecycleIdentity::fromFileTime(
        channels::readInt(arguments, "volume"), channels::readInt(arguments, "inode"),
        channels::readInt(arguments, "size"), channels::readInt(arguments, "modified"),
        channels::readBool(arguments, "directory"));
    const std::uint64_t call = ++lastRecycle_;
    recycles_.emplace(call, std::move(result));
    std::shared_ptr<Lifetime> life = life_;
    const bool started = startThread([life, recycler = options_.recycle, path, identity, call] {
      bool recycled = false;
      try {
        recycled = recycler(path, identity);
      } catch (...) {
        recycled = false;
      }
      life->post(RecycleEnd{call, recycled});
    });
    if (!started) {
      auto it = recycles_.find(call);
      std::unique_ptr<MethodResult> refused = std::move(it->second);
      recycles_.erase(it);
      refused->success(EncodableValue(false));
    }
  }

  QWindow& window_;
  std::shared_ptr<Lifetime> life_ = std::make_shared<Lifetime>();
  std::unique_ptr<channels::MethodChannel> channel_;
  WinFileDrag::Options options_;
  const std::string hostname_;
  bool enabled_ = false;
  bool hasFiles_ = false;
  DropRegions regions_;
  // Recycle calls under way; the component's end answers them false (an export waits on them).
  std::map<std::uint64_t, std::unique_ptr<MethodResult>> recycles_;
  std::uint64_t lastRecycle_ = 0;
};

}  // namespace

struct WinFileDrag::Impl {
  FileDragHost host;
  Impl(QWindow& window, channels::BinaryMessenger& messenger, Options options)
      : host(window, messenger, std::move(options)) {}
};

WinFileDrag::WinFileDrag(QWindow& window, channels::BinaryMessenger& messenger, Options options)
    : impl_(std::make_unique<Impl>(window, messenger, std::move(options))) {}

WinFileDrag::~WinFileDrag() = default;

int WinFileDrag::runningThreads() { return g_running.load(); }

}  // namespace velmora::host

#include "win_file_drag.moc"
