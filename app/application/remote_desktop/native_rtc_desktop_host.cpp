#include "application/remote_desktop/native_rtc_desktop_host.h"

#include <QFileInfo>

#include "application/remote_desktop/remote_host_gateway.h"
#include "core/app_log.h"
#include "transport/remote_desktop/native_rtc_adapter.h"

namespace velmora {

using native_rtc::NativeRtcConnection;
using native_rtc::NativeRtcLease;
using native_rtc::NativeRtcServiceUnavailable;
using native_rtc::NativeRtcTransport;

NativeRtcRemoteHostAdapter::NativeRtcRemoteHostAdapter(QString program, std::map<QString, QString> environment,
                                                       ServiceStarter serviceStarter,
                                                       NativeRtcConnection::Options options)
    : program_(std::move(program)),
      environment_(std::move(environment)),
      serviceStarter_(std::move(serviceStarter)),
      options_(std::move(options)) {}

QCoro::Task<std::unique_ptr<NativeRtcConnection>> NativeRtcRemoteHostAdapter::open(
    NativeRtcLease lease, std::function<void(const std::string&)> log) const {
  if (serviceStarter_) {
    std::unique_ptr<NativeRtcTransport> transport;
    bool unavailable = false;
    try {
      transport = co_await serviceStarter_(lease);
    } catch (const NativeRtcServiceUnavailable&) {
      unavailable = true;
    }
    if (!unavailable) {
      if (log) log("service_host_started");
      NativeRtcConnection::Options options = options_;
      options.log = log;
      co_return co_await NativeRtcConnection::start(std::move(transport), std::move(lease), std::move(options));
    }
    if (log) log("service_unavailable fallback=user_host");
  }
  const native_rtc::NativeRtcRemoteTransportAdapter child(program_, environment_, options_);
  co_return co_await child.open(std::move(lease), std::move(log));
}

NativeRtcDesktopHost::NativeRtcDesktopHost(channels::BinaryMessenger& messenger, Options options)
    : options_(std::move(options)), service_(messenger, options_.connection.clock) {}

NativeRtcDesktopHost::~NativeRtcDesktopHost() {
  QObject::disconnect(peripheralSubscription_);
  // The connection ends its program (and the service's relay) as it goes.
  connection_.reset();
}

bool NativeRtcDesktopHost::available() const { return QFileInfo::exists(options_.helper); }

bool NativeRtcDesktopHost::peripheralAvailable() const { return QFileInfo::exists(options_.peripheralHelper); }

std::optional<int64_t> NativeRtcDesktopHost::processId() const {
  return connection_ ? connection_->processId() : std::nullopt;
}

QCoro::Task<void> NativeRtcDesktopHost::open(RemoteHostSession session) {
  std::weak_ptr<bool> alive = alive_;
  while (closing_) {
    Completer<> running = *closing_;
    co_await running;
    if (alive.expired()) co_return;
  }
  const bool peripheral = session.sessionKind == QLatin1String("peripheral");
  const QString program = peripheral ? options_.peripheralHelper : options_.helper;
  if (!session.id || !QFileInfo::exists(program)) {
    throw RemoteHostStartFailure(peripheral ? QStringLiteral("peripheral_source_unavailable")
                                            : QStringLiteral("native_rtc_host_unavailable"));
  }
  if (connection_) {
    co_await close();
    if (alive.expired()) co_return;
  }
  const int64_t generation = ++generation_;

  std::map<QString, QString> environment;
  NativeRtcRemoteHostAdapter::ServiceStarter starter;
  std::function<void(const std::string&)> sink;
  if (peripheral) {
    environment[QStringLiteral("M1_DATA_ONLY")] = QStringLiteral("1");
    environment[QStringLiteral("M1_PERIPHERAL_PEER_NAME")] = viewerDisplayName(session.controllerLabel);
    sink = peripheralDiagnostics(options_.environment.environment());
  } else {
    environment = options_.environment.host();
    native_rtc::NativeRtcServiceClient* service = &service_;
    starter = [service](NativeRtcLease lease) { return service->start(std::move(lease)); };
  }
  const NativeRtcRemoteHostAdapter adapter(program, std::move(environment), std::move(starter), options_.connection);
  auto diagnostics = std::make_shared<NativeRtcHostDiagnostics>();
  NativeRtcLease lease = native_rtc::nativeRtcLease(options_.apiBase, *session.id, options_.accessToken);
  std::function<void(const std::string&)> log = [this, alive, generation, diagnostics, sink,
                                                 peripheral](const std::string& line) {
    if (sink) sink(line);
    if (!peripheral && !alive.expired() && generation_ == generation) diagnostics->record(line);
    AppLog::info(log_category::kRemoteDesktop, line);
  };

  std::unique_ptr<NativeRtcConnection> connection;
  std::exception_ptr error;
  try {
    connection = co_await adapter.open(std::move(lease), std::move(log));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::optional<QString> code = diagnostics->failureCode();
    if (!code && diagnostics->nonZeroExitSeen()) code = QStringLiteral("host_transport_failed");
    if (code) throw RemoteHostStartFailure(*code);
    std::rethrow_exception(error);
  }
  if (alive.expired()) co_return;
  if (generation_ != generation) {
    // A close or a newer open took over while this one ran.
    co_await connection->close();
    co_return;
  }
  connection_ = std::move(connection);
  NativeRtcConnection* current = connection_.get();
  if (peripheral && options_.peripheralState) {
    peripheralSubscription_ = QObject::connect(current, &NativeRtcConnection::peripheralEvent, current,
                                               [this, session](const std::string& line) {
                                                 if (auto state = readPeripheralStateLine(line))
                                                   options_.peripheralState(session, *state);
                                               });
  }
  detach(watchExit(current, generation, std::move(session), std::move(diagnostics)));
}

QCoro::Task<void> NativeRtcDesktopHost::watchExit(NativeRtcConnection* connection, int64_t generation,
                                                  RemoteHostSession session,
                                                  std::shared_ptr<NativeRtcHostDiagnostics> diagnostics) {
  std::weak_ptr<bool> alive = alive_;
  const int code = co_await connection->exited();
  // A closed connection is the closer's; only an exit of the connection in use is reported.
  if (alive.expired() || connection_.get() != connection) co_return;
  QObject::disconnect(peripheralSubscription_);
  // Still on the stack of the connection's own exit handling: delete it from the event loop.
  connection_.release()->deleteLater();
  if (generation_ != generation || !options_.exited) co_return;
  const bool peripheral = session.sessionKind == QLatin1String("peripheral");
  const std::optional<QString> failure = peripheral ? std::nullopt : diagnostics->forExit(code);
  options_.exited(session.requestId, failure);
}

QCoro::Task<void> NativeRtcDesktopHost::close() {
  if (closing_) {
    Completer<> running = *closing_;
    co_await running;
    co_return;
  }
  Completer<> done;
  closing_ = done;
  std::weak_ptr<bool> alive = alive_;
  ++generation_;
  std::unique_ptr<NativeRtcConnection> connection = std::move(connection_);
  QObject::disconnect(peripheralSubscription_);
  std::exception_ptr error;
  if (connection) {
    try {
      co_await connection->close();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!alive.expired()) closing_.reset();
  done.complete();
  if (error) std::rethrow_exception(error);
}

}  // namespace velmora
