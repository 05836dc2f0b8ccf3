#include "transport/p2p/p2p_wire_format.h"

#include <cmath>

#include <QMimeDatabase>
#include <QTimeZone>

#include "core/json_depth.h"

namespace velmora {

const char* p2pChannelLabel(const ComputerP2PSession& session) {
  if (session.range) return p2p::kRangeLabel;
  if (session.thumbnail) return p2p::kThumbnailLabel;
  return p2p::kFileLabel;
}

std::optional<P2PJson> decodeP2PControl(std::string_view text, std::size_t sizeLimit) {
  if (text.size() > sizeLimit || !jsonWithinDepth(text, p2p::kControlDepthLimit)) return std::nullopt;
  P2PJson value = P2PJson::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string p2pControlType(const P2PJson& object) {
  auto it = object.find("type");
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::int64_t> p2pInteger(const P2PJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string encodeP2PControl(const P2PJson& object) {
  return object.dump(-1, ' ', false, P2PJson::error_handler_t::replace);
}

P2PJson p2pFileMeta(const QString& name, std::int64_t size, const QDateTime& modifiedAt, const QString& mime) {
  P2PJson m;
  m["type"] = "meta";
  m["name"] = name.toStdString();
  m["size"] = size;
  m["modified_at"] = modifiedAt.toUTC().toString(Qt::ISODateWithMs).toStdString();
  m["mime"] = mime.toStdString();
  m["flow"] = p2p::kFlowVersion;
  return m;
}

P2PJson p2pArchiveMeta(std::int64_t files, std::int64_t dirs, std::int64_t bytes) {
  P2PJson m;
  m["type"] = "archive_meta";
  m["version"] = 1;
  m["flow"] = p2p::kFlowVersion;
  m["files"] = files;
  m["dirs"] = dirs;
  m["bytes"] = bytes;
  return m;
}

P2PJson p2pThumbnailMeta(std::int64_t bytes, const std::vector<std::int64_t>& sizes) {
  P2PJson m;
  m["type"] = "thumbnail_meta";
  m["flow"] = p2p::kFlowVersion;
  m["bytes"] = bytes;
  m["sizes"] = sizes;
  return m;
}

P2PJson p2pRangeMeta(std::int64_t size, std::int64_t mtimeMs) {
  P2PJson m;
  m["type"] = "range_meta";
  m["size"] = size;
  m["mtime"] = mtimeMs;
  m["flow"] = p2p::kFlowVersion;
  return m;
}

P2PJson p2pDone(const std::string& sha256) {
  P2PJson m;
  m["type"] = "done";
  m["sha256"] = sha256;
  return m;
}

P2PJson p2pArchiveDone(const std::string& sha256, std::int64_t files, std::int64_t bytes) {
  P2PJson m = p2pDone(sha256);
  m["files"] = files;
  m["bytes"] = bytes;
  return m;
}

P2PJson p2pError(const QString& message, bool sourceChanged) {
  P2PJson m;
  m["type"] = "error";
  m["message"] = message.toStdString();
  if (sourceChanged) m["code"] = "source_changed";
  return m;
}

std::optional<P2PAck> readP2PAck(const P2PJson& object) {
  const auto bytes = p2pInteger(object, "bytes");
  if (!bytes || *bytes < 0) return std::nullopt;
  P2PAck ack;
  ack.bytes = *bytes;
  ack.flow2 = p2pInteger(object, "flow") == p2p::kFlowVersion;
  return ack;
}

void writeRangeFrameId(std::uint8_t* out, std::uint32_t id) {
  out[0] = static_cast<std::uint8_t>(id >> 24);
  out[1] = static_cast<std::uint8_t>(id >> 16);
  out[2] = static_cast<std::uint8_t>(id >> 8);
  out[3] = static_cast<std::uint8_t>(id);
}

std::uint32_t readRangeFrameId(const std::uint8_t* in) {
  return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) | in[3];
}

QString p2pMimeType(const QString& fileName) {
  static const QMimeDatabase database;
  const QMimeType type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
  return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

std::optional<QString> encodeIceCandidate(const QString& candidate, std::optional<int> sdpMLineIndex,
                                          const std::optional<QString>& sdpMid) {
  if (candidate.trimmed().isEmpty()) return std::nullopt;
  P2PJson c;
  c["candidate"] = candidate.toStdString();
  c["sdpMid"] = sdpMid ? P2PJson(sdpMid->toStdString()) : P2PJson(nullptr);
  c["sdpMLineIndex"] = sdpMLineIndex ? P2PJson(*sdpMLineIndex) : P2PJson(nullptr);
  return QString::fromStdString(encodeP2PControl(c));
}

std::optional<P2PIceCandidate> decodeIceCandidate(const QString& text) {
  const std::string utf8 = text.toStdString();
  auto object = decodeP2PControl(utf8, p2p::kReceiverControlLimit);
  if (!object) return std::nullopt;
  P2PIceCandidate out;
  for (const char* key : {"candidate", "sdpMid"}) {
    auto it = object->find(key);
    if (it == object->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    (std::string_view(key) == "candidate" ? out.candidate : out.sdpMid.emplace()) =
        QString::fromStdString(it->get<std::string>());
  }
  auto index = object->find("sdpMLineIndex");
  if (index != object->end() && !index->is_null()) {
    if (!index->is_number()) return std::nullopt;
    const double v = index->get<double>();
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return std::nullopt;
    out.sdpMLineIndex = static_cast<int>(std::trunc(v));
  }
  return out;
}

}  // namespace velmora
