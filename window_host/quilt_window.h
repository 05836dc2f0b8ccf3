#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QQuickView>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "native_rtc_service_bridge.h"
#include "platform/session_monitor.h"
#include "presentation/app_host.h"
#include "title_bar_theme.h"
#include "win_lifecycle.h"
#include "win_prelogin_bridge.h"
#include "win_tray.h"

namespace velmora::host {

// What the program starts the app with: its command-line arguments after the program name,
// each valid UTF-8 or else empty.
struct EngineProject {
  std::vector<std::string> arguments;
};
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The main window: hosts the app's view and answers its native channels. Closing it only hides
// it while a notification-area icon offers the way back; the tray's exit item ends the program.
class WinFileThumbnail;
class WinMediaPreview;
class WinFileDrag;

class QuiltWindow : public QQuickView, public AppHost {
  Q_OBJECT
 public:
  QuiltWindow(EngineProject project, std::unique_ptr<TitleBarTheme> titleBar,
              std::unique_ptr<platform::SessionMonitor> sessionMonitor);
  ~QuiltWindow() override;

  // Creates the (hidden) window and its components; it shows once the app's content is ready.
  bool create(const QString& title, QPoint origin, QSize size);
  // Ends the program: the first request closes the window for good, later ones do nothing.
  void requestQuit();
  // Applies the forced brightness, or else the user's desktop preference.
  void updateTheme();
  bool setDarkTitleBar(bool dark);

  channels::BinaryMessenger& messenger() override { return messengers_->appSide(); }
  QQuickView& view() override { return *this; }
  channels::BinaryMessenger& hostMessenger() { return messengers_->hostSide(); }

  bool quitting() const { return quitting_; }
  int closeRequestsPosted() const { return closeRequestsPosted_; }
  const std::vector<std::string>& creationOrder() const { return creationOrder_; }
  WinTray& tray() { return tray_; }
  WinLifecycle& lifecycle() { return lifecycle_; }
  std::optional<bool> forcedBrightness() const { return forcedDark_; }
  // The tray's open action: restore when minimised, raise, show.
  void showFromTray();

 signals:
  // The window has been closed for good and its components are gone.
  void destroyed_();

 protected:
  bool event(QEvent* event) override;

 private:
  bool onCreate();
  void onDestroy();
  void handleWindowAppearanceCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);
  void step(const char* name) { creationOrder_.push_back(name); }

  EngineProject project_;
  std::unique_ptr<channels::InProcessMessenger> messengers_;
  std::unique_ptr<channels::MethodChannel> windowAppearance_;
  std::unique_ptr<WinMediaPreview> mediaPreview_;
  std::unique_ptr<WinFileThumbnail> fileThumbnail_;
  std::unique_ptr<WinFileDrag> fileDrag_;
  std::unique_ptr<TitleBarTheme> titleBar_;
  std::unique_ptr<platform::SessionMonitor> sessionMonitor_;
  std::unique_ptr<NativeRtcServiceBridge> nativeRtcService_;
  std::unique_ptr<WinPreloginBridge> preloginHeartbeat_;
  WinTray tray_;
  WinLifecycle lifecycle_;
  bool quitting_ = false;
  bool created_ = false;
  bool shownOnce_ = false;
  bool destroyedOnce_ = false;
  int closeRequestsPosted_ = 0;
  std::optional<bool> forcedDark_;
  std::vector<std::string> creationOrder_;
};

}  // namespace velmora::host
