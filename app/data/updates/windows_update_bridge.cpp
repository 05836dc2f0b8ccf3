#include "data/updates/windows_update_bridge.h"

#include <sodium.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include "channels/method_channel.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "files/lan_sha256.h"
#include "transport/http/assistant_http_client.h"

namespace velmora {

namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

constexpr const char* kManifestInvalid = "更新清单无效或通道不匹配";
constexpr const char* kDownloadFailed = "更新下载失败，请稍后重试";
constexpr const char* kVerificationFailed = "SHA-256 或更新文件大小校验失败";
constexpr const char* kInstallNotStarted = "安装未启动，可再次尝试";
constexpr const char* kResumeFailed = "共享恢复失败，可重试安装";

// The downloaded file did not match the manifest.
struct PayloadMismatch {};

QString textMember(const EncodableValue& map, const char* key) {
  const EncodableValue* v = map.find(key);
  if (!v) return {};
  if (v->is<std::string>()) return QString::fromStdString(v->as<std::string>());
  if (v->is<int32_t>()) return QString::number(v->as<int32_t>());
  if (v->is<int64_t>()) return QString::number(v->as<int64_t>());
  return {};
}

bool trueMember(const EncodableValue& map, const char* key) {
  const EncodableValue* v = map.find(key);
  return v && v->is<bool>() && v->as<bool>();
}

std::optional<QString> currentUserStagingRoot(const QString& channel) {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty() || !QDir::isAbsolutePath(data)) {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return std::nullopt;
    data = home + "/.local/share";
  }
  return QDir::cleanPath(data + "/OrvaneAssistant/updates/" + channel);
}

std::string fileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw PayloadMismatch{};
  LanSha256 hash(LanSha256::kArchiveBlockSize);
  QByteArray buffer(static_cast<int>(LanSha256::kArchiveBlockSize), Qt::Uninitialized);
  for (;;) {
    qint64 n = file.read(buffer.data(), buffer.size());
    if (n < 0) throw PayloadMismatch{};
    if (n == 0) break;
    hash.add(std::string_view(buffer.constData(), static_cast<size_t>(n)));
  }
  return hash.finish();
}

}  // namespace

DesktopUpdateSnapshot desktopUpdateSnapshotFromMap(const EncodableValue& map) {
  DesktopUpdateSnapshot s;
  s.configured = trueMember(map, "configured");
  s.started = trueMember(map, "started");
  s.canCheckForUpdates = trueMember(map, "canCheckForUpdates");
  s.version = textMember(map, "version");
  s.build = textMember(map, "build");
  s.unavailableReason = textMember(map, "unavailableReason");
  s.installMode = textMember(map, "installMode") == "elevated_service" ? DesktopUpdateInstallMode::elevatedService
                                                                       : DesktopUpdateInstallMode::standard;
  return s;
}

bool WindowsUpdateBridge::releaseSignatureValid(const WindowsUpdateManifest& manifest, const QString& publicKey) {
  if (sodium_init() < 0) return false;
  QByteArray key = QByteArray::fromBase64(publicKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  QByteArray signature =
      QByteArray::fromBase64(manifest.full.serviceSignature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  QByteArray message = "OrvaneAssistant windows-service-v1\nprod\n" + manifest.signedVersion().toUtf8() + "\n" +
                       manifest.full.sha256.toUtf8() + "\n";
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                     reinterpret_cast<const unsigned char*>(message.constData()),
                                     static_cast<unsigned long long>(message.size()),
                                     reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

std::unique_ptr<WindowsUpdateBridge> WindowsUpdateBridge::forCurrentUser(PrepareInstall prepareWindowsInstall,
                                                                         ResumeSharing resumeSharing,
                                                                         channels::BinaryMessenger& messenger,
                                                                         const ServiceConfig& config) {
  Settings settings;
  settings.manifestUrl = config.releaseManifestUrl();
  settings.stagingRoot = currentUserStagingRoot(settings.channel);
  settings.sslConfiguration = config.sslConfiguration();
  return std::make_unique<WindowsUpdateBridge>(std::move(settings), std::move(prepareWindowsInstall),
                                               std::move(resumeSharing), messenger);
}

WindowsUpdateBridge::WindowsUpdateBridge(Settings settings, PrepareInstall prepareWindowsInstall,
                                         ResumeSharing resumeSharing, channels::BinaryMessenger& messenger,
                                         Clock* clock)
    : settings_(std::move(settings)),
      prepareWindowsInstall_(std::move(prepareWindowsInstall)),
      resumeSharing_(std::move(resumeSharing)),
      channel_(std::make_unique<channels::MethodChannel>(messenger, kChannel)),
      clock_(clock ? clock : &Clock::instance()) {
  AssistantHttpOptions options;
  QUrl manifest(settings_.manifestUrl);
  QUrl base = manifest.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
  options.baseUrl = base;
  options.sslConfiguration = settings_.sslConfiguration;
  options.connectTimeout = std::chrono::seconds(10);
  options.receiveTimeout = std::chrono::seconds(30);
  options.maxResponseBytes = 1024 * 1024;
  http_ = std::make_shared<AssistantHttpClient>(std::move(options), clock_);
  downloads_ = std::make_unique<QNetworkAccessManager>();
}

WindowsUpdateBridge::~WindowsUpdateBridge() { *alive_ = false; }

void WindowsUpdateBridge::emitEvent(DesktopUpdateEventType type, const WindowsUpdateManifest* manifest, QString message,
                                    std::optional<std::int64_t> received, std::optional<std::int64_t> total) {
  if (disposed_) return;
  DesktopUpdateEvent event;
  event.type = type;
  event.message = std::move(message);
  if (manifest) {
    event.version = manifest->latestVersion;
    event.releaseNotes = manifest->releaseNotes;
  }
  event.received = received;
  event.total = total;
  events_.add(event);
}

QCoro::Task<DesktopUpdateSnapshot> WindowsUpdateBridge::state() {
  if (disposed_) co_return DesktopUpdateSnapshot{};
  auto alive = alive_;
  MethodResponse response = co_await channel_->respond("state");
  if (!*alive || disposed_) co_return DesktopUpdateSnapshot{};
  if (response.kind != MethodResponse::Kind::kSuccess) {
    if (response.kind == MethodResponse::Kind::kMalformed) throw std::runtime_error(response.malformed);
    co_return DesktopUpdateSnapshot{};
  }
  DesktopUpdateSnapshot host = desktopUpdateSnapshotFromMap(response.value);
  DesktopUpdateSnapshot s = host;
  bool configured = host.configured && settings_.stagingRoot && windowsUpdateUri(settings_.manifestUrl);
  s.configured = configured;
  s.started = configured;
  s.canCheckForUpdates = configured && !runningCheck_ && !stagedFolder_;
  co_return s;
}

QCoro::Task<DesktopUpdateSnapshot> WindowsUpdateBridge::setInstallationAllowed(bool allowed) {
  installationAllowed_ = allowed;
  co_return co_await state();
}

QCoro::Task<std::optional<std::int64_t>> WindowsUpdateBridge::availableDiskBytes() {
  if (!settings_.stagingRoot) co_return std::nullopt;
  EncodableMap arguments{{"stagingRoot", settings_.stagingRoot->toStdString()}};
  MethodResponse response = co_await channel_->respond("availableDiskBytes", EncodableValue(arguments));
  if (response.kind != MethodResponse::Kind::kSuccess) co_return std::nullopt;
  std::optional<std::int64_t> bytes;
  if (response.value.is<int64_t>()) bytes = response.value.as<int64_t>();
  if (response.value.is<int32_t>()) bytes = response.value.as<int32_t>();
  if (!bytes || *bytes < 0) co_return std::nullopt;
  co_return bytes;
}

QCoro::Task<void> WindowsUpdateBridge::checkForUpdates() {
  if (disposed_ || runningCheck_ || stagedFolder_) co_return;
  auto cancellation = std::make_shared<AssistantCancellation>();
  runningCheck_ = cancellation;
  auto alive = alive_;
  try {
    co_await runCheck(cancellation);
  } catch (const WindowsUpdateFormatError&) {
    if (*alive) emitEvent(DesktopUpdateEventType::failed, nullptr, kManifestInvalid);
  } catch (...) {
    if (*alive) emitEvent(DesktopUpdateEventType::failed, nullptr, kDownloadFailed);
  }
  if (!*alive) co_return;
  runningCheck_.reset();
}

QCoro::Task<void> WindowsUpdateBridge::runCheck(std::shared_ptr<AssistantCancellation> cancellation) {
  auto alive = alive_;
  DesktopUpdateSnapshot snapshot = co_await state();
  if (!*alive) co_return;
  if (!snapshot.configured) {
    emitEvent(DesktopUpdateEventType::failed, nullptr, snapshot.unavailableReason);
    co_return;
  }
  bool ok = false;
  std::int64_t runningBuild = snapshot.build.toLongLong(&ok, 10);
  if (!ok || snapshot.build.isEmpty() || !snapshot.build.at(0).isDigit())
    throw WindowsUpdateFormatError("Invalid Windows update manifest");

  AssistantHttpRequest request;
  request.path = QUrl(settings_.manifestUrl).path();
  request.cancellation = cancellation;
  AssistantHttpResponse response = co_await http_->send(std::move(request));
  if (!*alive) co_return;
  nlohmann::ordered_json body = response.body.is_null() ? nlohmann::ordered_json::object() : response.body;
  if (!body.is_object()) throw WindowsUpdateTypeError("manifest is not an object");
  WindowsUpdateManifest manifest = WindowsUpdateManifest::fromJson(body);
  if (manifest.channel != settings_.channel) throw WindowsUpdateFormatError("更新通道不匹配");
  // A signature that is present must be the manufacturer's, in every install mode.
  if (!manifest.full.serviceSignature.isEmpty() && !releaseSignatureValid(manifest, settings_.manufacturerPublicKey))
    throw WindowsUpdateFormatError("Invalid Windows update manifest");
  if (runningBuild >= manifest.latestBuild) {
    emitEvent(DesktopUpdateEventType::notAvailable, &manifest);
    co_return;
  }
  std::optional<WindowsUpdatePatch> patch;
  if (snapshot.installMode == DesktopUpdateInstallMode::elevatedService) {
    if (settings_.channel != "prod" || manifest.full.serviceSignature.isEmpty())
      throw WindowsUpdateFormatError("受保护安装需要已签名的正式更新包");
  } else {
    patch = manifest.patchFrom(runningBuild);
  }
  const WindowsUpdatePayload& payload = patch ? static_cast<const WindowsUpdatePayload&>(*patch) : manifest.full;
  const QString fileName = patch ? QStringLiteral("patch.bin") : QStringLiteral("update.zip");
  const QString mode = patch ? QStringLiteral("patch") : QStringLiteral("full");
  emitEvent(DesktopUpdateEventType::available, &manifest);

  if (!QDir().mkpath(*settings_.stagingRoot) || !QFileInfo(*settings_.stagingRoot).isDir())
    throw std::runtime_error("Invalid staging directory");
  QByteArray pattern = QFile::encodeName(*settings_.stagingRoot + "/incoming-XXXXXX");
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("Invalid staging directory");
  const QString folder = QFile::decodeName(pattern);
  bool staged = false;
  try {
    const QString file = folder + '/' + fileName;
    emitEvent(DesktopUpdateEventType::progress, &manifest, {}, 0, payload.sizeBytes);
    co_await download(QUrl(payload.url), file, payload.sizeBytes, manifest, cancellation);
    if (!*alive) co_return;
    QFileInfo info(file);
    bool matches = info.isFile() && !info.isSymLink() && info.size() == payload.sizeBytes;
    if (matches) {
      try {
        matches = QString::fromStdString(fileSha256(file)) == payload.sha256;
      } catch (const PayloadMismatch&) {
        matches = false;
      }
    }
    if (!matches) {
      emitEvent(DesktopUpdateEventType::failed, &manifest, kVerificationFailed);
    } else {
      QFile sidecar(folder + '/' + (patch ? "patch.sha256" : "update.sha256"));
      if (!sidecar.open(QIODevice::WriteOnly | QIODevice::NewOnly) || sidecar.write(payload.sha256.toLatin1()) != 64 ||
          !sidecar.flush() || ::fsync(sidecar.handle()) != 0)
        throw std::runtime_error("cannot write the checksum sidecar");
      sidecar.close();
      if (!disposed_) {
        stagedFolder_ = folder;
        stagedMode_ = mode;
        stagedManifest_ = manifest;
        staged = true;
        emitEvent(DesktopUpdateEventType::downloaded, &manifest);
      }
    }
  } catch (...) {
    QDir(folder).removeRecursively();
    throw;
  }
  if (!staged) QDir(folder).removeRecursively();
}

QCoro::Task<void> WindowsUpdateBridge::download(QUrl url, QString path, std::int64_t expectedSize,
                                                const WindowsUpdateManifest& manifest,
                                                std::shared_ptr<AssistantCancellation> cancellation) {
  if (cancellation->isCancelled()) throw std::runtime_error("cancelled");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw std::runtime_error("cannot create the payload file");
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setSslConfiguration(settings_.sslConfiguration);
  request.setTransferTimeout(30000);
  std::unique_ptr<QNetworkReply> reply(downloads_->get(request));
  QNetworkReply* raw = reply.get();
  std::int64_t received = 0;
  bool writeFailed = false;
  QDateTime lastProgress = clock_->now();
  int subscription = cancellation->subscribe([raw] { raw->abort(); });
  auto take = [&] {
    if (!raw->isOpen()) return;
    QByteArray data = raw->readAll();
    if (data.isEmpty() || cancellation->isCancelled()) return;
    received += data.size();
    if (received > expectedSize) {
      cancellation->cancel(QStringLiteral("Unexpected payload size"));
      return;
    }
    if (file.write(data) != data.size()) {
      writeFailed = true;
      raw->abort();
      return;
    }
    QDateTime now = clock_->now();
    if (received == expectedSize || lastProgress.msecsTo(now) >= 100) {
      lastProgress = now;
      emitEvent(DesktopUpdateEventType::progress, &manifest, {}, received, expectedSize);
    }
  };
  QObject::connect(raw, &QNetworkReply::readyRead, raw, take);
  if (!raw->isFinished()) co_await qCoro(raw).waitForFinished();
  take();
  cancellation->unsubscribe(subscription);
  int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  bool flushed = file.flush() && ::fsync(file.handle()) == 0;
  file.close();
  if (cancellation->isCancelled()) throw std::runtime_error(cancellation->reason().toStdString());
  if (writeFailed || !flushed) throw std::runtime_error("cannot write the payload");
  if (raw->error() != QNetworkReply::NoError) throw std::runtime_error(raw->errorString().toStdString());
  // Redirects are not followed: a 3xx ends the download like any other non-2xx answer.
  if (status < 200 || status > 299) throw std::runtime_error("HTTP status " + std::to_string(status));
}

QCoro::Task<void> WindowsUpdateBridge::install() {
  if (!stagedFolder_ || disposed_ || !installationAllowed_ || installing_) co_return;
  installing_ = true;
  auto alive = alive_;
  bool suspended = false;
  const WindowsUpdateManifest manifest = *stagedManifest_;
  try {
    DesktopUpdateSnapshot snapshot = co_await state();
    if (!*alive) co_return;
    if (!snapshot.configured) {
      emitEvent(DesktopUpdateEventType::failed, nullptr, snapshot.unavailableReason);
      installing_ = false;
      co_return;
    }
    if (!installationAllowed_ || disposed_) {
      installing_ = false;
      co_return;
    }
    std::optional<QString> reason = co_await prepareWindowsInstall_();
    if (!*alive) co_return;
    if (reason) {
      emitEvent(DesktopUpdateEventType::blocked, nullptr, *reason);
      installing_ = false;
      co_return;
    }
    if (disposed_) {
      installing_ = false;
      co_return;
    }
    suspended = true;
    if (!installationAllowed_) {
      emitEvent(DesktopUpdateEventType::blocked, nullptr);
    } else {
      emitEvent(DesktopUpdateEventType::installing, &manifest);
      EncodableMap arguments{{"staging", stagedFolder_->toStdString()}, {"mode", stagedMode_.toStdString()}};
      if (snapshot.installMode == DesktopUpdateInstallMode::elevatedService) {
        arguments.emplace_back("version", manifest.signedVersion().toStdString());
        arguments.emplace_back("sha256", manifest.full.sha256.toStdString());
        arguments.emplace_back("serviceSignature", manifest.full.serviceSignature.toStdString());
      }
      EncodableValue value(std::move(arguments));
      co_await channel_->call("launchUpdater", value);
      if (!*alive) co_return;
      // The updater owns the folder now; sharing stays suspended while the host ends the app.
      stagedFolder_.reset();
      stagedManifest_.reset();
      emitEvent(DesktopUpdateEventType::relaunching, &manifest);
      suspended = false;
    }
  } catch (...) {
    if (!*alive) co_return;
    emitEvent(DesktopUpdateEventType::downloaded, &manifest, kInstallNotStarted);
  }
  installing_ = false;
  if (suspended && !disposed_) {
    try {
      co_await resumeSharing_();
    } catch (...) {
      if (*alive) emitEvent(DesktopUpdateEventType::downloaded, &manifest, kResumeFailed);
    }
  }
}

void WindowsUpdateBridge::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (runningCheck_) runningCheck_->cancel(QStringLiteral("disposed"));
  http_->close();
  if (stagedFolder_ && !installing_) QDir(*stagedFolder_).removeRecursively();
  stagedFolder_.reset();
  events_.close();
}

}  // namespace velmora
