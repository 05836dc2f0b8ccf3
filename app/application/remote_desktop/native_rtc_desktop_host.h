#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/remote_desktop/native_rtc_host_diagnostics.h"
#include "application/remote_desktop/peripheral_lines.h"
#include "channels/binary_messenger.h"
#include "core/async.h"
#include "domain/transfers/transfer_records.h"
#include "transport/remote_desktop/native_rtc_connection.h"
#include "transport/remote_desktop/native_rtc_service_client.h"

namespace velmora {

// The road to one host program: through the remote service first (when a service starter is
// given), else, and when the service is unavailable, as the app's own child process.
class NativeRtcRemoteHostAdapter {
 public:
  using ServiceStarter =
      std::function<QCoro::Task<std::unique_ptr<native_rtc::NativeRtcTransport>>(native_rtc::NativeRtcLease)>;

  // `environment` is added to the app's own for a child process; `options.log` is replaced by
  // the log given to `open`.
  NativeRtcRemoteHostAdapter(QString program, std::map<QString, QString> environment, ServiceStarter serviceStarter,
                             native_rtc::NativeRtcConnection::Options options = {});

  // A busy service fails the open (NativeRtcServiceBusy) without the child process; so does
  // any failure after the service started the host.
  QCoro::Task<std::unique_ptr<native_rtc::NativeRtcConnection>> open(native_rtc::NativeRtcLease lease,
                                                                     std::function<void(const std::string&)> log) const;

 private:
  QString program_;
  std::map<QString, QString> environment_;
  ServiceStarter serviceStarter_;
  native_rtc::NativeRtcConnection::Options options_;
};

// Runs the native program of one approved remote session and watches it until it ends: the
// remote-desktop host for a "desktop" session (the remote service first), the peripheral source
// for a "peripheral" one (always a child process). UI thread only.
class NativeRtcDesktopHost {
 public:
  struct Options {
    QString helper;            // the host program file
    QString peripheralHelper;  // the peripheral source program file
    DesktopRemoteEnvironment environment;
    QUrl apiBase;  // the service's, for the session's signalling lease
    native_rtc::NativeRtcConnection::Options connection;
    std::function<QString()> accessToken;
    // The program of session `requestId` ended on its own: no code for a clean end.
    std::function<void(const QString& requestId, const std::optional<QString>& failureCode)> exited;
    std::function<void(const RemoteHostSession& session, PeripheralLendingState state)> peripheralState;
  };

  NativeRtcDesktopHost(channels::BinaryMessenger& messenger, Options options);
  ~NativeRtcDesktopHost();
  NativeRtcDesktopHost(const NativeRtcDesktopHost&) = delete;
  NativeRtcDesktopHost& operator=(const NativeRtcDesktopHost&) = delete;

  bool available() const;
  bool peripheralAvailable() const;

  // Completes when the program runs and its bridge is up, or when a close or newer open took
  // over meanwhile (what it opened is closed then). Fails with RemoteHostStartFailure when the
  // program is missing, the session has no id, or the program reported why it failed;
  // otherwise with the underlying error (NativeRtcServiceBusy, a signalling start failure).
  QCoro::Task<void> open(RemoteHostSession session);
  // Closes the bridge and the program; concurrent calls share one close.
  QCoro::Task<void> close();

  bool connected() const { return connection_ != nullptr; }
  std::optional<int64_t> processId() const;

 private:
  QCoro::Task<void> runClose(Completer<> done);
  QCoro::Task<void> watchExit(native_rtc::NativeRtcConnection* connection, int64_t generation,
                              RemoteHostSession session, std::shared_ptr<NativeRtcHostDiagnostics> diagnostics);

  Options options_;
  native_rtc::NativeRtcServiceClient service_;
  std::unique_ptr<native_rtc::NativeRtcConnection> connection_;
  QMetaObject::Connection peripheralSubscription_;
  std::optional<Completer<>> closing_;
  int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
