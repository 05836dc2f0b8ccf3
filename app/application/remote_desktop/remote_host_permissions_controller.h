#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "domain/remote_desktop/remote_host_capabilities.h"

namespace velmora {

// Whether this computer may be shown as ready to be controlled: a ready reading without a
// failure code, read without failure, while the device is in sync with the service.
bool remoteHostReadyForDisclosure(const std::optional<RemoteHostCapabilities>& capabilities, bool readFailed,
                                  bool deviceSynced);

// The host-readiness state the screens show: the last capability reading, the message under
// the permissions and the one-line status. One refresh at a time; a reading overtaken by a
// later refresh is dropped.
class RemoteHostPermissionsController : public QObject {
  Q_OBJECT

 public:
  using Reader = std::function<QCoro::Task<RemoteHostCapabilities>()>;

  // Starts a first refresh at once.
  explicit RemoteHostPermissionsController(Reader reader, QObject* parent = nullptr);
  ~RemoteHostPermissionsController() override;

  const std::optional<RemoteHostCapabilities>& capabilities() const { return capabilities_; }
  bool checking() const { return checking_; }
  bool readFailed() const { return readFailed_; }
  const std::optional<QString>& message() const { return message_; }
  // "权限读取失败", "检查权限中", "远控组件不可用", "设备待同步", "被控就绪" or "待授权".
  QString status(bool deviceSynced) const;
  bool ready(bool deviceSynced) const { return remoteHostReadyForDisclosure(capabilities_, readFailed_, deviceSynced); }

  // Completes when the reading is applied; a refresh asked for while one runs joins it.
  QCoro::Task<void> refresh();
  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<void> run(Completer<> done);
  void apply(const RemoteHostCapabilities& reading);

  Reader reader_;
  std::optional<RemoteHostCapabilities> capabilities_;
  bool checking_ = false;
  bool readFailed_ = false;
  std::optional<QString> message_;
  std::optional<Completer<>> inFlight_;
  int generation_ = 0;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
