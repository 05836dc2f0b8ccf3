#include "quilt_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>

#include "channels/argument_reader.h"
#include "win_credentials.h"
#include "win_file_drag.h"
#include "win_file_thumbnail.h"
#include "win_media_preview.h"
#include "win_remote_permissions.h"
#include "win_updates.h"

namespace velmora::host {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(channels::validUtf8OrEmpty(argv[i]));
  return arguments;
}

QuiltWindow::QuiltWindow(EngineProject project, std::unique_ptr<TitleBarTheme> titleBar,
                         std::unique_ptr<platform::SessionMonitor> sessionMonitor)
    : project_(std::move(project)), titleBar_(std::move(titleBar)), sessionMonitor_(std::move(sessionMonitor)) {}

QuiltWindow::~QuiltWindow() { onDestroy(); }

bool QuiltWindow::create(const QString& title, QPoint origin, QSize size) {
  setTitle(title);
  // Origin and size are logical pixels; Qt scales them for the screen's DPI.
  setGeometry(QRect(origin, size));
  created_ = true;
  updateTheme();
  return onCreate();
}

bool QuiltWindow::onCreate() {
  messengers_ = std::make_unique<channels::InProcessMessenger>(this);
  if (!engine()) return false;
  step("view");
  // The credential store (security) joins here, before the lifecycle channel.
  RegisterAssistantCredentials(messengers_->hostSide());
  lifecycle_.registerChannel(messengers_->hostSide());
  step("lifecycle");
  if (sessionMonitor_) lifecycle_.registerSessionNotifications(sessionMonitor_.get());
  step("session_notifications");
  // win_updates, remote_permissions, native_rtc_service and prelogin_heartbeat join here.
  RegisterWindowsUpdateBridge(messengers_->hostSide(), [this] { requestQuit(); });
  RegisterWindowsRemotePermissions(messengers_->hostSide());
  step("remote_permissions");
  // Its reader threads post to the bridge itself, which lives on this window's thread.
  nativeRtcService_ = std::make_unique<NativeRtcServiceBridge>(messengers_->hostSide());
  step("native_rtc_service");
  preloginHeartbeat_ = std::make_unique<WinPreloginBridge>(messengers_->hostSide());
  step("prelogin_heartbeat");
  windowAppearance_ =
      std::make_unique<channels::MethodChannel>(messengers_->hostSide(), "com.velmora.desktop/window_appearance");
  windowAppearance_->setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handleWindowAppearanceCall(call, std::move(result));
      });
  step("window_appearance");
  tray_.setMenuActionCallback([this](MenuAction action) {
    if (action == MenuAction::open) showFromTray();
    if (action == MenuAction::exit) requestQuit();
  });
  tray_.add();
  step("tray");
  mediaPreview_ = std::make_unique<WinMediaPreview>(messengers_->hostSide());
  step("media_preview");
  fileThumbnail_ = std::make_unique<WinFileThumbnail>(messengers_->hostSide());
  step("file_thumbnail");
  fileDrag_ = std::make_unique<WinFileDrag>(*this, messengers_->hostSide());
  step("file_drag");
  // Shown once the app's content exists, never blank.
  connect(this, &QQuickView::statusChanged, this, [this](QQuickView::Status status) {
    if (status == QQuickView::Ready && !shownOnce_ && !quitting_) {
      shownOnce_ = true;
      show();
    }
  });
  step("show_after_content");
  return true;
}

void QuiltWindow::onDestroy() {
  if (destroyedOnce_) return;
  destroyedOnce_ = true;
  tray_.remove();
  nativeRtcService_.reset();
  preloginHeartbeat_.reset();  // waits for an exchange under way (at most about 4 s)
  fileDrag_.reset();           // answers a recycle under way false; a drag-out ends and sends nothing
  fileThumbnail_.reset();      // answers its pending calls null
  mediaPreview_.reset();       // closes its windows without reports, kills the attached players
  if (windowAppearance_) {
    windowAppearance_->clearHandler();
    windowAppearance_.reset();
  }
  if (messengers_) messengers_->close();
}

void QuiltWindow::handleWindowAppearanceCall(const channels::MethodCall& call,
                                             std::unique_ptr<channels::MethodResult> result) {
  if (call.method != "setDark") {
    result->notImplemented();
    return;
  }
  if (!call.arguments.is<bool>()) {
    result->error("invalid_brightness", "Expected a boolean");
    return;
  }
  if (!setDarkTitleBar(call.arguments.as<bool>())) {
    result->error("dwm_unavailable", "DWM title-bar appearance is unavailable");
    return;
  }
  result->success();
}

bool QuiltWindow::setDarkTitleBar(bool dark) {
  forcedDark_ = dark;
  return titleBar_ && titleBar_->apply(*this, dark);
}

void QuiltWindow::updateTheme() {
  if (!titleBar_) return;
  bool dark = forcedDark_ ? *forcedDark_ : titleBar_->userPrefersDark();
  titleBar_->apply(*this, dark);
}

void QuiltWindow::showFromTray() {
  if (windowState() & Qt::WindowMinimized) showNormal();
  show();
  raise();
  requestActivate();
}

void QuiltWindow::requestQuit() {
  if (quitting_) return;
  quitting_ = true;
  ++closeRequestsPosted_;
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

bool QuiltWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    if (!quitting_) {
      // Without a notification area there is no way back to a hidden window: closing ends it.
      if (tray_.available()) {
        event->ignore();
        hide();
        return true;
      }
      quitting_ = true;
    }
    onDestroy();
    emit destroyed_();
    QCoreApplication::quit();
    return QQuickView::event(event);
  }
  if (event->type() == QEvent::ThemeChange || event->type() == QEvent::PlatformSurface) {
    if (event->type() == QEvent::ThemeChange) updateTheme();
  }
  return QQuickView::event(event);
}

}  // namespace velmora::host
