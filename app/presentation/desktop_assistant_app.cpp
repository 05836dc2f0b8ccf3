#include "presentation/desktop_assistant_app.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QtQml>

#include "application/assistant_runtime.h"
#include "application/inbox/device_inbox.h"
#include "application/prelogin/prelogin_presence_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/peripheral_input_controller.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_session_controller.h"
#include "core/async.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/service/assistant_api.h"
#include "data/service/service_config.h"
#include "data/storage/preferences_store.h"
#include "platform/file_manager.h"
#include "presentation/app_host.h"
#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/appearance/assistant_window_appearance.h"
#include "presentation/appearance/desktop_settings.h"
#include "presentation/pool/remote_pool_image_source.h"
#include "presentation/pool/shared_pool_controller_actions.h"
#include "presentation/pool/shared_pool_image_viewer_model.h"
#include "presentation/remote_desktop/desktop_preview_image_provider.h"
#include "presentation/session/assistant_session_view_model.h"
#include "presentation/session/qr_code_item.h"
#include "presentation/session/qr_login_view_model.h"
#include "presentation/sharing/dialog_share_picker.h"
#include "presentation/thumbnails/shared_thumbnail_images.h"
#include "presentation/updates/desktop_update_panel_model.h"
#include "presentation/workspace/workspace_host.h"

namespace velmora {

void RuntimeHandle::initialize() {
  if (started_) return;
  started_ = true;
  detach(runtime_.initialize());
}

DesktopAssistantApp::DesktopAssistantApp(PreferencesStore& preferences, AppHost& host)
    : preferences_(preferences), host_(host) {
  appearanceStore_ = std::make_unique<AssistantAppearanceStore>(preferences_);
  ThemeMode stored = appearanceStore_->read();
  auto* store = appearanceStore_.get();
  appearance_ =
      std::make_unique<AssistantAppearanceController>(stored, [store](ThemeMode mode) { return store->write(mode); });
  sharePicker_ = std::make_unique<DialogSharePicker>();
  runtime_ = AssistantRuntime::create(preferences_, host_.messenger(), ServiceConfig::fromEnvironment(), *sharePicker_);
  poolActions_ = std::make_unique<SharedPoolControllerActions>(runtime_->sharedPool());
  poolImageSource_ = std::make_unique<RemotePoolImageSource>(runtime_->poolPreview());

  tokens_ = std::make_unique<AssistantUiTokens>();
  runtimeHandle_ = std::make_unique<RuntimeHandle>(*runtime_);
  windowAppearance_ = std::make_unique<WindowAppearanceBridge>(host_.messenger());

  QQuickView& view = host_.view();
  view.setTitle(QStringLiteral("Velmora助手"));
  auto* bridge = windowAppearance_.get();
  reporter_ = std::make_unique<AssistantWindowAppearance>(
      &view, [this] { return dark(); }, [bridge](bool dark) { detach(bridge->setDark(dark)); });
  connect(appearance_.get(), &AssistantAppearanceController::changed, this, &DesktopAssistantApp::applyTheme);
  applyTheme();

  QQmlContext* context = view.engine()->rootContext();
  context->setContextProperty("theme", tokens_.get());
  desktopSettings_ = std::make_unique<DesktopSettings>();
  context->setContextProperty("desktopSettings", desktopSettings_.get());
  context->setContextProperty("appearance", appearance_.get());
  context->setContextProperty("runtimeHandle", runtimeHandle_.get());
  sessionView_ = new AssistantSessionViewModel(runtime_->session(), this);
  context->setContextProperty("session", sessionView_);
  qrLoginView_ = new QrLoginViewModel(runtime_->qrLogin(), this);
  context->setContextProperty("qrLogin", qrLoginView_);
  context->setContextProperty("updates", new DesktopUpdatePanelModel(runtime_->updates(), this));
  AssistantRuntime* runtime = runtime_.get();
  AssistantAppearanceController* appearance = appearance_.get();
  // The engine owns the provider; the pool page replaces the images it reads.
  auto poolImages = std::make_shared<SharedThumbnailImages>();
  view.engine()->addImageProvider(QString::fromLatin1(SharedThumbnailImages::kProvider),
                                  new SharedThumbnailImageProvider(poolImages));
  // The pages publish the computers' pictures they show; the engine's provider decodes them.
  auto previewImages = std::make_shared<DesktopPreviewImages>();
  view.engine()->addImageProvider(QString::fromLatin1(DesktopPreviewImages::kProvider),
                                  new DesktopPreviewImageProvider(previewImages));
  SharedPoolActions* poolActions = poolActions_.get();
  SharedPoolImageSource* poolImageSource = poolImageSource_.get();
  channels::BinaryMessenger* messenger = &host_.messenger();
  auto sources = [runtime, appearance, poolImages, previewImages, poolActions, poolImageSource, messenger] {
    WorkspaceSources s;
    s.pool = &runtime->sharedPool();
    s.poolThumbnails = &runtime->poolThumbnails();
    s.poolActions = poolActions;
    s.poolImages = poolImages;
    s.poolImageSource = poolImageSource;
    s.messenger = messenger;
    s.session = &runtime->session();
    s.directory = &runtime->deviceDirectory();
    s.directoryChanges = &runtime->deviceDirectoryChanges();
    s.catalog = &runtime->catalog();
    s.transfers = &runtime->transfers();
    s.queue = &runtime->transferQueue();
    s.appearance = appearance;
    s.moveDisposition = &runtime->moveDisposition();
    s.prelogin = &runtime->preloginPresence();
    s.thumbnails = &runtime->thumbnailClearing();
    s.downloadFolder = &runtime->downloadFolder();
    s.receiveFolder = &runtime->deviceInbox().preferences();
    s.inbox = &runtime->deviceInbox();
    s.quality = &runtime->remotePreferences();
    s.viewer = &runtime->desktopRemote();
    s.peripheral = &runtime->peripheralInput();
    s.wake = &runtime->desktopWake();
    s.previews = &runtime->devicePreviews();
    s.remotePreferences = &runtime->remotePreferences();
    s.previewImages = previewImages;
    s.hostCapabilities = [runtime] { return runtime->remoteHostAdapter().capabilities(); };
    s.hostSession = &runtime->remoteHostSession();
    s.reveal = [](const QString& path) { return platform::revealInFileManager(path.toStdString(), true); };
    s.revealTransfer = [runtime](const TransferObservation& t) { return runtime->fileTransfers().reveal(t); };
    s.version = QString::fromUtf8(service_constants::kAppVersion);
    s.buildTime = QString::fromUtf8(service_constants::kBuildTime);
    return s;
  };
  workspaceHost_ = new WorkspaceHost(sources, &view, this);
  context->setContextProperty("workspaceHost", workspaceHost_);
  qmlRegisterType<QrCodeItem>("Velmora", 1, 0, "QrCode");
  registerSharedPoolQmlTypes();
  QObject::connect(view.engine(), &QQmlEngine::warnings, this, [](const QList<QQmlError>& list) {
    for (const auto& error : list) CrashLogger::frameworkError(error.toString().toStdString());
  });
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/velmora/Main.qml")));
}

DesktopAssistantApp::~DesktopAssistantApp() {
  // The screens go first: their bindings read the view models, the tokens and, through them, the
  // runtime, and must not run again once any of those is gone.
  tearDownScreens();
  appearance_->dispose();
  // Nobody waits for the runtime to wind down; it keeps itself alive until it has.
  auto* runtime = runtime_.release();
  detach([](AssistantRuntime* r, std::function<void()> disposed) -> QCoro::Task<void> {
    std::exception_ptr failure;
    {
      std::unique_ptr<AssistantRuntime> owned(r);
      try {
        co_await owned->dispose();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (disposed) disposed();
    if (failure) std::rethrow_exception(failure);
  }(runtime, std::move(runtimeDisposed_)));
}

void DesktopAssistantApp::tearDownScreens() {
  QQuickView& view = host_.view();
  // An empty source deletes the root item, and every binding with it, at once.
  view.setSource(QUrl());
  QQmlContext* context = view.engine()->rootContext();
  for (const char* name :
       {"theme", "desktopSettings", "appearance", "runtimeHandle", "session", "qrLogin", "updates", "workspaceHost"}) {
    context->setContextProperty(QString::fromLatin1(name), QVariant());
  }
  // The workspace's model reads the runtime and the appearance controller: it goes before them.
  delete workspaceHost_;
  workspaceHost_ = nullptr;
}

bool DesktopAssistantApp::dark() const {
  switch (appearance_->value()) {
    case ThemeMode::dark:
      return true;
    case ThemeMode::light:
      return false;
    case ThemeMode::system:
      break;
  }
  return systemPrefersDark();
}

void DesktopAssistantApp::applyTheme() {
  tokens_->setDark(dark());
  host_.view().setColor(AssistantPalette::of(dark()).canvas);
  reporter_->themeMayHaveChanged();
}

}  // namespace velmora
