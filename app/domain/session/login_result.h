#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include <QDateTime>
#include <QString>

namespace velmora {

// The token a sign-in produced (password login or QR exchange); empty when the reply had none.
struct LoginResult {
  QString token;
};

// The reply of creating a QR-login session. Texts are empty when absent.
struct QrLoginCreateResult {
  QString sessionId;
  QString nonce;
  QString exchangeCode;
  QString qrPayload;
  QDateTime expiresAt;  // UTC
};

// The computer object of a heartbeat reply. Only the public key is kept by the session.
struct RemoteHostIdentitySnapshot {
  std::optional<qint64> id;
  QString remotePublicKey;  // trimmed; empty when absent
  std::optional<qint64> remoteKeyRevision;

  static RemoteHostIdentitySnapshot fromJson(const nlohmann::ordered_json& computer);
};

}  // namespace velmora
