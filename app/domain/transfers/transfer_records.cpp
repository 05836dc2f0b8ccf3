#include "domain/transfers/transfer_records.h"

#include <cmath>
#include <limits>

#include "domain/sharing/shared_folder.h"
#include "domain/time/iso_time.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

QString recordText(const ordered_json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<QString> optionalText(const ordered_json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

std::int64_t recordInteger(const ordered_json& json, const char* key) {
  auto it = json.find(key);
  return it == json.end() ? 0 : readJsonInt(*it);
}

std::optional<QDateTime> timestamp(const ordered_json& json, const char* key) {
  auto value = optionalText(json, key);
  if (!value) return std::nullopt;
  // Cut below the millisecond, not rounded: the answering side compares it with its file's time.
  return parseIsoMillis(*value);
}

QStringList texts(const ordered_json& json, const char* key) {
  QStringList out;
  auto it = json.find(key);
  if (it == json.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
  }
  return out;
}

}  // namespace

QString jsonValueText(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

ComputerP2PSession ComputerP2PSession::fromJson(const ordered_json& json) {
  ComputerP2PSession s;
  if (!json.is_object()) return s;
  auto range = json.find("range");
  s.range = range != json.end() && range->is_boolean() && range->get<bool>();
  if (auto size = json.find("source_size"); size != json.end() && size->is_number_integer()) {
    s.sourceSize = size->get<std::int64_t>();
  }
  s.sourceModifiedAt = timestamp(json, "source_modified_at");
  const QString mode = recordText(json, "mode");
  s.archive = mode == "archive";
  s.thumbnail = mode == "thumbnail";
  s.id = recordInteger(json, "id");
  s.folderLocalId = recordText(json, "folder_local_id");
  s.relativePath = recordText(json, "relative_path");
  s.status = optionalText(json, "status").value_or("pending");
  s.transferState = optionalText(json, "transfer_state");
  s.offerSdp = recordText(json, "offer_sdp");
  s.answerSdp = recordText(json, "answer_sdp");
  s.mobileCandidates = texts(json, "mobile_candidates");
  s.computerCandidates = texts(json, "computer_candidates");
  s.errorMessage = recordText(json, "error_message");
  return s;
}

ComputerFileRequest ComputerFileRequest::fromJson(const ordered_json& json) {
  ComputerFileRequest r;
  r.transferState = r.status;
  if (!json.is_object()) return r;
  r.status = optionalText(json, "status").value_or("pending");
  r.id = recordInteger(json, "id");
  r.folderId = recordInteger(json, "folder_id");
  r.folderLocalId = recordText(json, "folder_local_id");
  r.relativePath = recordText(json, "relative_path");
  r.fileName = recordText(json, "file_name");
  r.fileSize = recordInteger(json, "file_size");
  r.transferState = optionalText(json, "transfer_state").value_or(r.status);
  r.errorMessage = recordText(json, "error_message");
  r.sourceModifiedAt = timestamp(json, "source_modified_at");
  r.updatedAt = timestamp(json, "updated_at");
  return r;
}

std::optional<std::int64_t> truncatedJsonInteger(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 itself is out of range; -2^63 is in.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

RemoteHostSession RemoteHostSession::requested(QString requestId, QString controllerDeviceId, QString controllerLabel,
                                               std::optional<std::int64_t> id, QString challenge, bool nativeRtc,
                                               QString sessionKind, QDateTime requestedAt, int sequence) {
  RemoteHostSession s;
  s.requestId = std::move(requestId);
  s.controllerDeviceId = std::move(controllerDeviceId);
  s.controllerLabel = std::move(controllerLabel);
  s.id = id;
  s.challenge = std::move(challenge);
  s.nativeRtc = nativeRtc;
  s.sessionKind = std::move(sessionKind);
  s.requestedAt = std::move(requestedAt);
  s.status = RemoteHostSessionStatus::awaitingApproval;
  s.sequence = sequence;
  return s;
}

RemoteHostSession RemoteHostSession::copyWith(const Changes& changes) const {
  RemoteHostSession s = *this;
  if (changes.status) s.status = *changes.status;
  if (changes.activeAt) s.activeAt = changes.activeAt;
  if (changes.clearFailureCode) {
    s.failureCode.reset();
  } else if (changes.failureCode) {
    s.failureCode = changes.failureCode;
  }
  if (changes.peripheralKeyboard) s.peripheralKeyboard = *changes.peripheralKeyboard;
  if (changes.peripheralMouse) s.peripheralMouse = *changes.peripheralMouse;
  if (changes.peripheralElevatedBlocked) s.peripheralElevatedBlocked = *changes.peripheralElevatedBlocked;
  return s;
}

RemoteHostSession RemoteHostSession::fromPendingJson(const ordered_json& json, const QDateTime& now) {
  RemoteHostSession s;
  const QString status = jsonValueText(json, "status");
  if (status == "approved")
    s.status = RemoteHostSessionStatus::approved;
  else if (status == "starting")
    s.status = RemoteHostSessionStatus::starting;
  else if (status == "connected")
    s.status = RemoteHostSessionStatus::active;
  else if (status == "stopping")
    s.status = RemoteHostSessionStatus::stopping;
  else
    s.status = RemoteHostSessionStatus::awaitingApproval;
  s.requestId = jsonValueText(json, "id");
  s.controllerDeviceId = jsonValueText(json, "controller_device_id");
  s.challenge = jsonValueText(json, "challenge");
  s.nativeRtc = jsonValueText(json, "transport") == "native_rtc";
  s.sessionKind = jsonValueText(json, "session_kind") == "peripheral" ? "peripheral" : "desktop";
  s.controllerLabel = formatRemoteControllerLabel(s.controllerDeviceId, jsonValueText(json, "controller_device_name"),
                                                  jsonValueText(json, "controller_nickname"));
  if (auto id = json.find("id"); id != json.end()) s.id = truncatedJsonInteger(*id);
  // The same text as events give for the id, so that both name the request alike.
  if (s.id) s.requestId = QString::number(*s.id);
  QDateTime requested = QDateTime::fromString(jsonValueText(json, "requested_at"), Qt::ISODateWithMs);
  s.requestedAt = requested.isValid() ? requested : now.toUTC();
  return s;
}

QString formatRemoteControllerLabel(const QString& deviceId, const QString& deviceName, const QString& nickname) {
  const QString id = deviceId.trimmed();
  const QString name = deviceName.trimmed();
  const QString nick = nickname.trimmed();
  if (!nick.isEmpty() && !name.isEmpty()) return nick + QStringLiteral("的 ") + name;
  if (!nick.isEmpty()) return nick;
  if (!name.isEmpty()) return name;
  if (!id.isEmpty()) return id;
  return QStringLiteral("手机");
}

}  // namespace velmora
