#include "domain/updates/desktop_update.h"

#include <cmath>

#include <QRegularExpression>

namespace velmora {

namespace {

using manifest_json = nlohmann::ordered_json;

const manifest_json* manifestField(const manifest_json& object, const char* camel, const char* snake = nullptr) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(camel);
  if (it != object.end() && !it->is_null()) return &*it;
  if (snake) {
    it = object.find(snake);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// "any, used as text"
QString textOf(const manifest_json& object, const char* camel, const char* snake = nullptr) {
  const manifest_json* v = manifestField(object, camel, snake);
  if (!v) return {};
  if (v->is_string()) return QString::fromStdString(v->get<std::string>());
  return QString::fromStdString(v->dump());
}

// "number, truncated"
std::int64_t numberOf(const manifest_json& object, const char* camel, const char* snake = nullptr) {
  const manifest_json* v = manifestField(object, camel, snake);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw WindowsUpdateTypeError(std::string(camel) + " out of range");
    return static_cast<std::int64_t>(d);
  }
  throw WindowsUpdateTypeError(std::string(camel) + " is not a number");
}

QString stringOf(const manifest_json& object, const char* camel, const char* snake = nullptr) {
  const manifest_json* v = manifestField(object, camel, snake);
  if (!v) return {};
  if (!v->is_string()) throw WindowsUpdateTypeError(std::string(camel) + " is not a string");
  return QString::fromStdString(v->get<std::string>());
}

void readPayload(const manifest_json& object, WindowsUpdatePayload& payload) {
  payload.url = textOf(object, "url");
  payload.sha256 = textOf(object, "sha256").toLower();
  payload.sizeBytes = numberOf(object, "sizeBytes", "size_bytes");
}

[[noreturn]] void invalid() { throw WindowsUpdateFormatError("Invalid Windows update manifest"); }

}  // namespace

QString safetyReasonText(DesktopUpdateSafetyReason reason) {
  switch (reason) {
    case DesktopUpdateSafetyReason::activeRemoteSession:
      return QStringLiteral("远程控制会话正在进行");
    case DesktopUpdateSafetyReason::activeTransfer:
      return QStringLiteral("文件传输正在进行");
    case DesktopUpdateSafetyReason::folderSync:
      return QStringLiteral("共享目录同步正在进行");
    case DesktopUpdateSafetyReason::sessionTransition:
      return QStringLiteral("账号或助手状态正在切换");
    case DesktopUpdateSafetyReason::lowDiskSpace:
      return QStringLiteral("磁盘可用空间不足 %1 MB").arg(DesktopUpdateSafety::kRequiredBytes / (1024 * 1024));
    case DesktopUpdateSafetyReason::diskSpaceUnknown:
      return QStringLiteral("无法确认磁盘可用空间");
  }
  return {};
}

QString DesktopUpdateSafety::message() const {
  QStringList texts;
  for (auto reason : reasons) texts << safetyReasonText(reason);
  return texts.join(QStringLiteral("；"));
}

std::optional<QUrl> windowsUpdateUri(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.scheme() != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
  return url;
}

bool WindowsUpdatePayload::valid() const {
  static const QRegularExpression hex(QStringLiteral("^[a-f0-9]{64}$"));
  return windowsUpdateUri(url).has_value() && hex.match(sha256).hasMatch() && sizeBytes > 0 &&
         sizeBytes <= kMaxUpdatePayloadBytes;
}

QString WindowsUpdateManifest::releaseVersion() const {
  int plus = latestVersion.indexOf('+');
  return plus < 0 ? latestVersion : latestVersion.left(plus);
}

QString WindowsUpdateManifest::signedVersion() const { return releaseVersion() + '+' + QString::number(latestBuild); }

WindowsUpdateManifest WindowsUpdateManifest::fromJson(const manifest_json& object) {
  WindowsUpdateManifest m;
  m.channel = textOf(object, "channel");
  m.latestBuild = numberOf(object, "latestBuild", "latest_build");
  m.latestVersion = textOf(object, "latestVersion", "latest_version");
  m.releaseNotes = stringOf(object, "releaseNotes", "release_notes").trimmed();
  if (const manifest_json* patches = manifestField(object, "patches")) {
    if (!patches->is_array()) throw WindowsUpdateTypeError("patches is not a list");
    for (const auto& p : *patches) {
      if (!p.is_object()) continue;
      WindowsUpdatePatch patch;
      patch.fromBuild = numberOf(p, "fromBuild", "from_build");
      patch.toBuild = numberOf(p, "toBuild", "to_build");
      readPayload(p, patch);
      m.patches.push_back(patch);
    }
  }
  if (const manifest_json* full = manifestField(object, "full")) {
    if (!full->is_object()) throw WindowsUpdateTypeError("full is not an object");
    readPayload(*full, m.full);
    m.full.serviceSignature = stringOf(*full, "serviceSignature", "service_signature");
  }
  if ((m.channel != "dev" && m.channel != "prod") || m.latestBuild < 1 || m.latestBuild > 65535) invalid();
  if (m.latestVersion.contains('+') && m.latestVersion != m.signedVersion()) invalid();
  static const QRegularExpression signature(QStringLiteral("^[A-Za-z0-9+/]{86}==$"));
  if (!m.full.serviceSignature.isEmpty() && !signature.match(m.full.serviceSignature).hasMatch()) invalid();
  if (m.releaseNotes.size() > 4000) invalid();
  static const QRegularExpression version(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+(?:\\+[0-9]+)?$"));
  if (!version.match(m.latestVersion).hasMatch()) invalid();
  if (!m.full.valid()) invalid();
  return m;
}

std::optional<WindowsUpdatePatch> WindowsUpdateManifest::patchFrom(std::int64_t runningBuild) const {
  for (const auto& patch : patches) {
    if (patch.fromBuild == runningBuild && patch.toBuild == latestBuild && patch.sizeBytes < full.sizeBytes &&
        patch.valid())
      return patch;
  }
  return std::nullopt;
}

}  // namespace velmora
