#include "win_media_preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include <QCloseEvent>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include "channels/method_channel.h"
#include "media_preview_engine.h"
#include "media_preview_rules.h"
#include "win_player_job.h"

namespace velmora::host {

namespace {

using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;

enum Reason { kClosed = 0, kDownload = 1, kFailed = 2 };

// The picture area: black, with the newest frame fitted in.
class VideoArea : public QWidget {
 public:
  explicit VideoArea(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }
  void setFrame(QImage frame) {
    frame_ = std::move(frame);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (frame_.isNull()) return;
    QSize size = frame_.size().scaled(this->size(), Qt::KeepAspectRatio);
    QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, frame_);
  }

 private:
  QImage frame_;
};

// One preview: its own top-level window, its engine and its one report of how it went.
class PreviewWindow : public QWidget {
 public:
  using Report = std::function<void(std::uint64_t number, int reason)>;

  PreviewWindow(std::uint64_t number, const MediaPreviewOptions& options, Report report)
      : number_(number), options_(options), report_(std::move(report)) {
    setObjectName(kPreviewWindowName);
    // The main window may be hidden in the tray: closing a preview must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    timer_.setInterval(WinMediaPreview::kRefreshPeriodMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
  }

  ~PreviewWindow() override { destroyWindow(); }

  bool create(const std::string& title, const std::string& url) {
    setWindowTitle(QString::fromStdString(title));
    video_ = new VideoArea(this);
    video_->setObjectName("video");
    playPause_ = new QPushButton(QStringLiteral("播放"), this);
    playPause_->setObjectName("playPause");
    progress_ = new QSlider(Qt::Horizontal, this);
    progress_->setObjectName("progress");
    progress_->setAccessibleName(QStringLiteral("进度"));
    time_ = new QLabel(QStringLiteral("--:-- / --:--"), this);
    time_->setObjectName("time");
    time_->setAlignment(Qt::AlignCenter);
    volumeLabel_ = new QLabel(QStringLiteral("音量"), this);
    volumeLabel_->setObjectName("volumeLabel");
    volumeLabel_->setAlignment(Qt::AlignCenter);
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setObjectName("volume");
    volume_->setAccessibleName(QStringLiteral("音量"));
    download_ = new QPushButton(QString::fromUtf8(kPreviewDownloadText), this);
    download_->setObjectName("download");
    download_->hide();
    message_ = new QLabel(this);
    message_->setObjectName("message");
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->hide();

    progress_->setRange(0, 10000);
    progress_->setPageStep(333);
    volume_->setRange(0, 100);
    volume_->setValue(100);
    progress_->setEnabled(false);
    playPause_->setEnabled(false);
    QObject::connect(playPause_, &QPushButton::clicked, this, [this] { playOrPause(); });
    QObject::connect(download_, &QPushButton::clicked, this, [this] {
      closeReason_ = kDownload;
      close();
    });
    QObject::connect(volume_, &QSlider::valueChanged, this, [this](int value) {
      if (engine_) engine_->setVolume(value / 100.0);
    });
    QObject::connect(progress_, &QSlider::sliderMoved, this, [this](int value) { onProgress(value, true); });
    QObject::connect(progress_, &QSlider::sliderReleased, this, [this] {
      // A press that never moved the thumb seeks nowhere.
      if (dragging_) onProgress(progress_->value(), false);
    });
    QObject::connect(progress_, &QSlider::valueChanged, this, [this](int value) {
      // Clicks beside the thumb and keys; the thumb itself reports through moved and released.
      if (!settingProgress_ && !progress_->isSliderDown()) onProgress(value, false);
    });

    setMinimumSize(600, 300);
    resize(900, 600);
    layoutPreview();
    show();
    raise();
    activateWindow();
    openTime_ = now();
    engine_ = std::make_unique<MediaPreviewEngine>(
        this, [this](EngineEvent event, int param) { onEngineEvent(event, param); });
    if (engine_->start(url, options_.playerElement)) {
      timer_.start();
    } else {
      showFailure(QString::fromUtf8(kPreviewUnavailableText));
    }
    return true;
  }

  bool hasWindow() const { return alive_; }

  void setFailureReason(const QString& text) { message_->setText(text); }

  // The window is gone for good: the engine stops and the one report is posted.
  void destroyWindow() {
    if (!alive_) return;
    alive_ = false;
    timer_.stop();
    engine_.reset();
    hide();
    report_(number_, closeReason_);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    destroyWindow();
  }
  void resizeEvent(QResizeEvent*) override { layoutPreview(); }

 private:
  std::int64_t now() const {
    if (options_.nowMs) return options_.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  double knownDuration() const {
    const double d = engine_ ? engine_->duration() : NAN;
    return std::isfinite(d) && d > 0 ? d : 0;
  }

  void layoutPreview() {
    if (!video_) return;
    const int w = width(), h = height(), m = 10, row = 32;
    const int videoHeight = std::max(h - 54, 0);
    video_->setGeometry(0, 0, w, videoHeight);
    const int y = videoHeight + m;
    int x = w - m;
    volume_->setGeometry(x - 104, y, 104, row);
    x -= 104 + m;
    volumeLabel_->setGeometry(x - 32, y, 32, row);
    x -= 32 + m;
    time_->setGeometry(x - 124, y, 124, row);
    x -= 124 + m;
    playPause_->setGeometry(m, y, 64, row);
    progress_->setGeometry(64 + 2 * m, y, std::max(x - (64 + 2 * m), 0), row);
    message_->setGeometry(2 * m, h / 2 - 65, std::max(w - 4 * m, 0), 52);
    download_->setGeometry((w - 236) / 2, h / 2, 236, 36);
  }

  void playOrPause() {
    if (!engine_) return;
    if (engine_->paused() || engine_->ended()) {
      if (engine_->ended()) engine_->seek(0);
      engine_->play();
    } else {
      engine_->pause();
    }
    refresh();
  }

  // The progress bar moved by the user: while the thumb is dragged only the label follows;
  // anything else seeks there.
  void onProgress(int value, bool dragging) {
    const double duration = knownDuration();
    if (!engine_ || duration <= 0) return;
    const double target = duration * value / 10000;
    dragging_ = dragging;
    if (!dragging) {
      lastSeek_ = now();
      engine_->seek(target);
    }
    updateTimeLabel(target);
  }

  void onEngineEvent(EngineEvent event, int param) {
    if (!engine_) return;
    switch (event) {
      case EngineEvent::error:
        showFailure(QString::fromUtf8(param == kEngineErrorDecode ? kPreviewDecoderText : kPreviewStreamText));
        return;
      case EngineEvent::canPlay:
        canPlay_ = true;
        break;
      case EngineEvent::seeked:
        lastSeek_.reset();
        break;
      case EngineEvent::frame:
        video_->setFrame(engine_->frame());
        return;
      case EngineEvent::loadedMetadata:
      case EngineEvent::ended:
        break;
    }
    refresh();
  }

  void refresh() {
    if (!engine_) return;
    const std::int64_t at = now();
    if (!canPlay_ && at - openTime_ > WinMediaPreview::kOpenTimeoutMs) {
      showFailure(QString::fromUtf8(kPreviewTimeoutText));
      return;
    }
    const double duration = knownDuration();
    playPause_->setEnabled(canPlay_);
    progress_->setEnabled(duration > 0);
    playPause_->setText(engine_->paused() || engine_->ended() ? QStringLiteral("播放") : QStringLiteral("暂停"));
    if (dragging_) return;
    if (lastSeek_ && at - *lastSeek_ < WinMediaPreview::kSeekHoldMs) return;
    const double position = engine_->currentTime();
    const double fraction = duration > 0 && std::isfinite(position) ? std::clamp(position / duration, 0.0, 1.0) : 0;
    settingProgress_ = true;
    progress_->setValue(static_cast<int>(fraction * 10000));
    settingProgress_ = false;
    updateTimeLabel(position);
  }

  void updateTimeLabel(double position) {
    const double duration = knownDuration();
    time_->setText(QString::fromStdString(timeLabel(position, duration > 0 ? duration : -1)));
  }

  // Final for this window: the engine stops, the message and the download button stay.
  void showFailure(const QString& text) {
    timer_.stop();
    engine_.reset();
    for (QWidget* control :
         {static_cast<QWidget*>(video_), static_cast<QWidget*>(playPause_), static_cast<QWidget*>(progress_),
          static_cast<QWidget*>(time_), static_cast<QWidget*>(volume_), static_cast<QWidget*>(volumeLabel_)}) {
      control->hide();
    }
    message_->setText(text);
    message_->show();
    download_->show();
    download_->setFocus();
    report_(number_, kFailed);
  }

  const std::uint64_t number_;
  const MediaPreviewOptions& options_;
  Report report_;
  QTimer timer_;
  VideoArea* video_ = nullptr;
  QPushButton* playPause_ = nullptr;
  QSlider* progress_ = nullptr;
  QLabel* time_ = nullptr;
  QLabel* volumeLabel_ = nullptr;
  QSlider* volume_ = nullptr;
  QPushButton* download_ = nullptr;
  QLabel* message_ = nullptr;
  std::unique_ptr<MediaPreviewEngine> engine_;
  bool alive_ = true;
  int closeReason_ = kClosed;
  bool canPlay_ = false;
  bool dragging_ = false;
  bool settingProgress_ = false;
  std::int64_t openTime_ = 0;
  std::optional<std::int64_t> lastSeek_;
};

}  // namespace

struct WinMediaPreview::Impl {
  struct Entry {
    std::string id;
    std::unique_ptr<PreviewWindow> window;
  };

  MediaPreviewOptions options;
  std::unique_ptr<channels::MethodChannel> channel;
  std::uint64_t lastNumber = 0;
  std::map<std::uint64_t, Entry> previews;
  // Reports of windows wait in this object's event queue; those still queued when the
  // component goes are dropped with it.
  QObject reports;
  bool reporting = true;
  WinPlayerJob job;

  void post(std::uint64_t number, int reason) {
    if (!reporting) return;
    QMetaObject::invokeMethod(
        &reports, [this, number, reason] { deliver(number, reason); }, Qt::QueuedConnection);
  }

  void deliver(std::uint64_t number, int reason) {
    auto it = previews.find(number);
    if (it == previews.end()) return;
    const std::string id = it->second.id;
    if (reason == kFailed) {
      channel->invokeMethodNoReply("failed", EncodableValue(id));
      return;
    }
    previews.erase(it);
    channel->invokeMethodNoReply(reason == kDownload ? "download" : "closed", EncodableValue(id));
  }

  Entry* firstWithId(const std::string& id, bool withWindow) {
    for (auto& [number, entry] : previews) {
      if (entry.id == id && (!withWindow || entry.window->hasWindow())) return &entry;
    }
    return nullptr;
  }

  void handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "open") {
      const std::optional<OpenRequest> request = readOpenRequest(call.arguments);
      if (!request || previews.size() >= kMaxPreviews) {
        result->success(EncodableValue(false));
        return;
      }
      const std::uint64_t number = ++lastNumber;
      auto window = std::make_unique<PreviewWindow>(number, options, [this](std::uint64_t n, int r) { post(n, r); });
      PreviewWindow* created = window.get();
      previews.emplace(number, Entry{request->id, std::move(window)});
      if (!created->create(request->title, request->url)) {
        previews.erase(number);
        result->success(EncodableValue(false));
        return;
      }
      result->success(EncodableValue(true));
    } else if (call.method == "close") {
      const std::string id = call.arguments.is<std::string>() ? call.arguments.as<std::string>() : std::string();
      if (Entry* entry = firstWithId(id, false)) entry->window->close();
      result->success();
    } else if (call.method == "failureReason") {
      const FailureReason reason = readFailureReason(call.arguments);
      Entry* entry = reason.message.empty() ? nullptr : firstWithId(reason.id, true);
      if (entry) entry->window->setFailureReason(QString::fromStdString(reason.message));
      result->success();
    } else if (call.method == "attachPlayerJob") {
      result->success(EncodableValue(job.attachPlayerJob(call.arguments)));
    } else {
      result->notImplemented();
    }
  }
};

WinMediaPreview::WinMediaPreview(channels::BinaryMessenger& messenger, MediaPreviewOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->options = std::move(options);
  impl->channel = std::make_unique<channels::MethodChannel>(messenger, kMediaPreviewChannel);
  impl->channel->setMethodCallHandler(
      [impl](const MethodCall& call, std::unique_ptr<MethodResult> result) { impl->handle(call, std::move(result)); });
}

WinMediaPreview::~WinMediaPreview() {
  impl_->channel->clearHandler();
  impl_->reporting = false;
  // Each window stops its engine (joining its streaming threads) as it goes.
  impl_->previews.clear();
}

std::size_t WinMediaPreview::openPreviews() const { return impl_->previews.size(); }

std::size_t WinMediaPreview::attachedPlayers() { return impl_->job.size(); }

}  // namespace velmora::host
