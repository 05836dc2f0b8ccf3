#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "application/appearance/assistant_appearance.h"

namespace velmora {

class AppHost;
class AssistantRuntime;
class AssistantSessionViewModel;
class AssistantUiTokens;
class AssistantWindowAppearance;
class DesktopSettings;
class DialogSharePicker;
class PreferencesStore;
class QrLoginViewModel;
class SharedPoolControllerActions;
class RemotePoolImageSource;
class WorkspaceHost;

// What the home screen may ask of the runtime.
class RuntimeHandle : public QObject {
  Q_OBJECT
 public:
  explicit RuntimeHandle(AssistantRuntime& runtime, QObject* parent = nullptr) : QObject(parent), runtime_(runtime) {}
  // Starts initialisation once; nobody waits for it.
  Q_INVOKABLE void initialize();
  bool initializeStarted() const { return started_; }

 private:
  AssistantRuntime& runtime_;
  bool started_ = false;
};

// The root view: builds the appearance store and controller, then the runtime, and shows the
// application shell in the host's view, rebuilt on every theme change.
class DesktopAssistantApp : public QObject {
  Q_OBJECT
 public:
  DesktopAssistantApp(PreferencesStore& preferences, AppHost& host);
  ~DesktopAssistantApp() override;

  AssistantAppearanceController& appearance() { return *appearance_; }
  AssistantRuntime& runtime() { return *runtime_; }
  AssistantUiTokens& tokens() { return *tokens_; }
  // What the screens bind to as "session".
  AssistantSessionViewModel& sessionView() { return *sessionView_; }
  // ... and as "qrLogin".
  QrLoginViewModel& qrLoginView() { return *qrLoginView_; }
  // Makes the signed-in workspace's model whenever the workspace appears.
  WorkspaceHost& workspaceHost() { return *workspaceHost_; }
  bool dark() const;
  // Runs once the runtime, left to wind down when this root goes, has been disposed.
  void whenRuntimeDisposed(std::function<void()> done) { runtimeDisposed_ = std::move(done); }

 private:
  void applyTheme();
  // Removes the screens from the view before anything they bind to goes away.
  void tearDownScreens();

  PreferencesStore& preferences_;
  AppHost& host_;
  std::unique_ptr<AssistantAppearanceStore> appearanceStore_;
  std::unique_ptr<AssistantAppearanceController> appearance_;
  std::unique_ptr<DialogSharePicker> sharePicker_;
  std::unique_ptr<AssistantRuntime> runtime_;
  // The pool page's actions over the runtime's pool; they outlive the screens.
  std::unique_ptr<SharedPoolControllerActions> poolActions_;
  std::unique_ptr<RemotePoolImageSource> poolImageSource_;
  std::unique_ptr<AssistantUiTokens> tokens_;
  // The desktop's animation and text-scale settings the screens follow.
  std::unique_ptr<DesktopSettings> desktopSettings_;
  std::unique_ptr<RuntimeHandle> runtimeHandle_;
  std::unique_ptr<WindowAppearanceBridge> windowAppearance_;
  std::unique_ptr<AssistantWindowAppearance> reporter_;
  // Owned as the view's context objects: children of this root.
  AssistantSessionViewModel* sessionView_ = nullptr;
  QrLoginViewModel* qrLoginView_ = nullptr;
  WorkspaceHost* workspaceHost_ = nullptr;
  std::function<void()> runtimeDisposed_;
};

}  // namespace velmora
