#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/session/login_result.h"

namespace velmora {

// The service calls of QR login; AssistantApi implements them over the bound client.
class QrLoginRemoteApi {
 public:
  virtual ~QrLoginRemoteApi() = default;
  virtual QCoro::Task<QrLoginCreateResult> createSession(QString deviceId, QString deviceName, QString platform) = 0;
  virtual QCoro::Task<LoginResult> exchangeSession(QString exchangeCode, QString sessionId) = 0;
  virtual QCoro::Task<void> cancelSession(QString nonce, QString sessionId) = 0;
};

}  // namespace velmora
