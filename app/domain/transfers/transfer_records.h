#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velmora {

// A peer-to-peer session record the service keeps for a phone fetching from this computer.
struct ComputerP2PSession {
  std::int64_t id = 0;
  bool range = false;
  std::optional<std::int64_t> sourceSize;
  std::optional<QDateTime> sourceModifiedAt;
  bool archive = false;
  bool thumbnail = false;
  QString folderLocalId;
  QString relativePath;
  QString status = "pending";
  std::optional<QString> transferState;
  QString offerSdp;
  QString answerSdp;
  QStringList mobileCandidates;
  QStringList computerCandidates;
  QString errorMessage;

  static ComputerP2PSession fromJson(const nlohmann::ordered_json& json);
};

// A relayed file request of the service for this computer.
struct ComputerFileRequest {
  std::int64_t id = 0;
  std::int64_t folderId = 0;
  QString status = "pending";
  QString folderLocalId;
  QString relativePath;
  QString fileName;
  std::int64_t fileSize = 0;
  QString transferState;  // the status when the service gives none
  QString errorMessage;
  std::optional<QDateTime> sourceModifiedAt;
  std::optional<QDateTime> updatedAt;

  static ComputerFileRequest fromJson(const nlohmann::ordered_json& json);
};

enum class RemoteHostSessionStatus {
  idle,
  awaitingApproval,
  approved,
  starting,
  active,
  stopping,
  stopped,
  denied,
  failed
};

// A remote-control request for this computer as host. Immutable: a change is a new record.
struct RemoteHostSession {
  QString requestId;  // the service's id as text; what events and exit reports are matched by
  QString controllerDeviceId;
  QString controllerLabel;
  std::optional<std::int64_t> id;  // the service's id
  QString challenge;
  bool nativeRtc = false;
  QString sessionKind = "desktop";
  bool peripheralKeyboard = false;
  bool peripheralMouse = false;
  bool peripheralElevatedBlocked = false;
  QDateTime requestedAt;
  std::optional<QDateTime> activeAt;
  RemoteHostSessionStatus status = RemoteHostSessionStatus::awaitingApproval;
  std::optional<QString> failureCode;
  int sequence = 0;  // the host controller's generation at admission; 0 from the service's list

  // A request as admitted: awaiting approval, nothing lent yet, never active.
  static RemoteHostSession requested(QString requestId, QString controllerDeviceId, QString controllerLabel,
                                     std::optional<std::int64_t> id, QString challenge, bool nativeRtc,
                                     QString sessionKind, QDateTime requestedAt, int sequence);

  // What copyWith replaces; an option left empty keeps the old value, and clearFailureCode
  // wins over failureCode.
  struct Changes {
    std::optional<RemoteHostSessionStatus> status{};
    std::optional<QDateTime> activeAt{};
    std::optional<QString> failureCode{};
    bool clearFailureCode = false;
    std::optional<bool> peripheralKeyboard{};
    std::optional<bool> peripheralMouse{};
    std::optional<bool> peripheralElevatedBlocked{};
  };
  RemoteHostSession copyWith(const Changes& changes) const;

  // One pending-list object of the service; `now` stands in for an unreadable request time.
  static RemoteHostSession fromPendingJson(const nlohmann::ordered_json& json, const QDateTime& now);
};

// A JSON number as a whole number, truncated toward zero; none for anything else and for
// numbers beyond 64 bits (NaN and infinities included).
std::optional<std::int64_t> truncatedJsonInteger(const nlohmann::ordered_json& value);

struct RemoteHostChallengeProof {
  QString publicKey;
  QString signature;
};

// "nickname的 device name", else the first non-empty of nickname, device name, device id, "手机".
QString formatRemoteControllerLabel(const QString& deviceId, const QString& deviceName, const QString& nickname);

// A JSON value written as text: texts as they are, numbers and booleans in their JSON form,
// absent or null as the empty text.
QString jsonValueText(const nlohmann::ordered_json& object, const char* key);

}  // namespace velmora
