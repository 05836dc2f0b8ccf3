#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QSslConfiguration>
#include <QString>
#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "core/broadcast.h"
#include "domain/updates/desktop_update.h"

class QNetworkAccessManager;

namespace velmora {

namespace channels {
class EncodableValue;
class MethodChannel;
}  // namespace channels
class AssistantCancellation;
class AssistantHttpClient;
class Clock;
class ServiceConfig;

DesktopUpdateSnapshot desktopUpdateSnapshotFromMap(const channels::EncodableValue& map);

// What the update controller drives; the update bridge is its implementation.
class DesktopUpdateGateway {
 public:
  virtual ~DesktopUpdateGateway() = default;
  virtual QCoro::Task<DesktopUpdateSnapshot> start() = 0;
  virtual QCoro::Task<DesktopUpdateSnapshot> state() = 0;
  virtual Broadcast<DesktopUpdateEvent>& events() = 0;
  virtual QCoro::Task<void> checkForUpdates() = 0;
  virtual QCoro::Task<void> install() = 0;
  virtual QCoro::Task<DesktopUpdateSnapshot> setInstallationAllowed(bool allowed) = 0;
  virtual QCoro::Task<std::optional<std::int64_t>> availableDiskBytes() = 0;
  virtual void dispose() = 0;
};

// The app's self-update back end: reads the release manifest, downloads and verifies the
// payload into the staging folder, and hands it to the window host's "launchUpdater".
class WindowsUpdateBridge : public DesktopUpdateGateway {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/win_updates";
  // A reason that forbids installing now, or nothing once sharing has been suspended.
  using PrepareInstall = std::function<QCoro::Task<std::optional<QString>>()>;
  using ResumeSharing = std::function<QCoro::Task<void>()>;

  struct Settings {
    QString manifestUrl;
    QString channel = QStringLiteral("prod");
    std::optional<QString> stagingRoot;  // <data home>/OrvaneAssistant/updates/<channel>
    QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
    // The manufacturer's Ed25519 key (base64) that a release's signature must verify against.
    QString manufacturerPublicKey = QString::fromLatin1(kReleasePublicKey);
  };
  static constexpr const char* kReleasePublicKey = "D4E1VFqI6YfRe5PVb2QlBpEc1lUZfn1GSVhvT5/7z9M=";
  // Whether the release's signature (when present) is the manufacturer's, over the signed
  // version and the full package's SHA-256.
  static bool releaseSignatureValid(const WindowsUpdateManifest& manifest, const QString& publicKey);

  // The current user's staging root ($XDG_DATA_HOME, else ~/.local/share) and the release
  // manifest address of the configuration.
  static std::unique_ptr<WindowsUpdateBridge> forCurrentUser(PrepareInstall prepareWindowsInstall,
                                                             ResumeSharing resumeSharing,
                                                             channels::BinaryMessenger& messenger,
                                                             const ServiceConfig& config);
  WindowsUpdateBridge(Settings settings, PrepareInstall prepareWindowsInstall, ResumeSharing resumeSharing,
                      channels::BinaryMessenger& messenger, Clock* clock = nullptr);
  ~WindowsUpdateBridge() override;

  QCoro::Task<DesktopUpdateSnapshot> start() override { return state(); }
  QCoro::Task<DesktopUpdateSnapshot> state() override;
  Broadcast<DesktopUpdateEvent>& events() override { return events_; }
  QCoro::Task<void> checkForUpdates() override;
  QCoro::Task<void> install() override;
  QCoro::Task<DesktopUpdateSnapshot> setInstallationAllowed(bool allowed) override;
  QCoro::Task<std::optional<std::int64_t>> availableDiskBytes() override;
  void dispose() override;

  bool hasStagedUpdate() const { return stagedFolder_.has_value(); }
  std::optional<QString> stagedFolder() const { return stagedFolder_; }
  bool checking() const { return static_cast<bool>(runningCheck_); }

 private:
  void emitEvent(DesktopUpdateEventType type, const WindowsUpdateManifest* manifest, QString message = {},
                 std::optional<std::int64_t> received = std::nullopt, std::optional<std::int64_t> total = std::nullopt);
  QCoro::Task<void> runCheck(std::shared_ptr<AssistantCancellation> cancellation);
  QCoro::Task<void> download(QUrl url, QString path, std::int64_t expectedSize, const WindowsUpdateManifest& manifest,
                             std::shared_ptr<AssistantCancellation> cancellation);

  Settings settings_;
  PrepareInstall prepareWindowsInstall_;
  ResumeSharing resumeSharing_;
  std::unique_ptr<channels::MethodChannel> channel_;
  Clock* clock_;
  std::shared_ptr<AssistantHttpClient> http_;
  std::unique_ptr<QNetworkAccessManager> downloads_;
  Broadcast<DesktopUpdateEvent> events_;
  std::shared_ptr<AssistantCancellation> runningCheck_;
  std::optional<QString> stagedFolder_;
  std::optional<WindowsUpdateManifest> stagedManifest_;
  QString stagedMode_;
  bool disposed_ = false;
  bool installationAllowed_ = false;
  bool installing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
