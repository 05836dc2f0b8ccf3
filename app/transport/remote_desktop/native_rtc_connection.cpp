#include "transport/remote_desktop/native_rtc_connection.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QWebSocket>

#include "core/clock.h"
#include "transport/http/web_socket_support.h"
#include "transport/remote_desktop/native_rtc_wire.h"

namespace velmora::native_rtc {

namespace {

// Qt 6.4 reports a refused handshake only in its error text, "Unhandled http status code: N".
std::optional<int> handshakeStatus(const QString& error) {
  static const QRegularExpression pattern(QStringLiteral("status code: (\\d{3})"));
  const auto match = pattern.match(error);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1).toInt();
}

// One load of the session's ICE list: the engine's command line, or why there is none.
struct IceLoad {
  std::optional<std::string> line;
  std::string error;
  bool denied = false;
};

QCoro::Task<IceLoad> loadIceLine(NativeRtcIceRequest& ice, QUrl url, QString accessToken, bool refresh) {
  IceLoad loaded;
  try {
    const NativeRtcIceConfiguration list = co_await ice.load(std::move(url), std::move(accessToken));
    loaded.line = list.command(refresh);
  } catch (const NativeRtcIceAccessDenied&) {
    loaded.denied = true;
  } catch (const NativeRtcIceFormatError&) {
    loaded.error = "NativeRtcIceFormatError";
  } catch (...) {
    loaded.error = "AssistantHttpFailure";
  }
  co_return loaded;
}

}  // namespace

NativeRtcConnection::NativeRtcConnection(std::unique_ptr<NativeRtcTransport> transport, NativeRtcLease lease,
                                         Options options)
    : transport_(std::move(transport)),
      lease_(std::move(lease)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::instance()),
      started_(clock_.now()),
      ice_(options_.tls, &clock_) {
  deadline_ = clock_.createTimer([this] {
    if (ready_ && !readyResult_ && !closed_) {
      log("rtc_signal_start_timeout");
      detach(close());
    }
  });
  openTimer_ = clock_.createTimer([this] {
    if (socket_ && !attemptConnected_) {
      endAttempt("TimeoutException");
    }
  });
  pingTimer_ = clock_.createTimer([this] {
    if (!socket_) return;
    if (!pongSeen_) {
      socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
      return;
    }
    pongSeen_ = false;
    socket_->ping();
  });
  retryTimer_ = clock_.createTimer([this] {
    ++attempt_;
    startAttempt();
  });
  refreshTimer_ = clock_.createTimer([] {});
  connect(transport_.get(), &NativeRtcTransport::outputLine, this, &NativeRtcConnection::onStdout);
  connect(transport_.get(), &NativeRtcTransport::outputFailed, this, [this](const std::string&) { detach(close()); });
  connect(transport_.get(), &NativeRtcTransport::errorLine, this, [this](const std::string& line) { log(line); });
}

NativeRtcConnection::~NativeRtcConnection() {
  *alive_ = false;
  stopTimers();
  // Nobody waits in vain for a frame of a program that is being ended.
  firstFrame_.complete();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
  }
  transport_->disconnect(this);
  if (!exitCode_) transport_->forceClose();
}

QCoro::Task<std::unique_ptr<NativeRtcConnection>> NativeRtcConnection::start(
    std::unique_ptr<NativeRtcTransport> transport, NativeRtcLease lease, Options options) {
  std::unique_ptr<NativeRtcConnection> c(new NativeRtcConnection(std::move(transport), std::move(lease), options));
  Completer<> ready;
  c->ready_ = ready;
  c->deadline_->start(kStartDeadline, false);
  detach(c->watchExit());
  c->startAttempt();
  co_await ready;
  if (!c->readyResult_) {
    co_await c->close();
    const NativeRtcStartFailure failure = c->failure_.value_or(NativeRtcStartFailure::signalingTimeout);
    co_await c->exited();
    throw NativeRtcStartError(failure);
  }
  co_return c;
}

void NativeRtcConnection::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

std::string NativeRtcConnection::elapsed() const { return std::to_string(started_.msecsTo(clock_.now())); }

void NativeRtcConnection::write(std::string line) {
  auto task = [](NativeRtcConnection* self, std::weak_ptr<bool> alive, std::string l) -> QCoro::Task<void> {
    bool failed = false;
    try {
      co_await self->transport_->writeLine(std::move(l));
    } catch (...) {
      failed = true;
    }
    if (failed && !alive.expired()) detach(self->close());
  };
  detach(task(this, alive_, std::move(line)));
}

void NativeRtcConnection::onStdout(const std::string& line) {
  if (line.empty()) return;
  if (line.rfind("peripheral\t", 0) == 0) {
    if (!closed_) emit peripheralEvent(line);
    log(line);
  } else if (line == "rtc_media_connected" && !mediaReported_) {
    mediaReported_ = true;
    log("rtc_media_ready elapsed_ms=" + elapsed());
  } else if (line == "viewer_first_frame") {
    log("rtc_first_frame elapsed_ms=" + elapsed());
    log(line);
    if (!firstFrame_.isCompleted()) {
      firstFrameShown_ = true;
      firstFrame_.complete();
    }
    emit firstFrame();
  } else if (line.rfind("rtc\t", 0) == 0) {
    // Lines that cannot be relayed now are dropped; the program learns of the gap from
    // "signal_down" and negotiates again.
    if (!socket_ || !attemptConnected_ || closed_) return;
    const auto out = relayProgramLine(line, lease_.sessionId());
    if (!out) return;
    log("signal_out type=" + out->type + " generation=" + std::to_string(out->generation));
    socket_->sendTextMessage(QString::fromStdString(out->json));
  } else {
    log(line);
  }
}

void NativeRtcConnection::startAttempt() {
  if (closed_) return;
  socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  attemptConnected_ = false;
  socketOpen_ = false;
  attemptEnded_ = false;
  QWebSocket* ws = socket_;
  ws->setSslConfiguration(options_.tls);
  // Qt would take frames and messages of up to 2 GiB from the peer.
  limitIncoming(ws);
  connect(ws, &QWebSocket::connected, this, [this, ws] {
    if (ws == socket_) onOpened();
  });
  connect(ws, &QWebSocket::disconnected, this, [this, ws] {
    if (ws == socket_) onSocketEnded(false);
  });
  connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this, ws](QAbstractSocket::SocketError) {
            if (ws == socket_ && !socketOpen_) onSocketEnded(true);
          });
  connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
    if (ws == socket_ && readingFrom(ws) && withinIncomingLimit(ws, text)) onMessage(text);
  });
  connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray&) {
    if (ws == socket_ && readingFrom(ws) && attemptConnected_ && !closed_) endAttempt("NativeRtcFormatError");
  });
  connect(ws, &QWebSocket::pong, this, [this](quint64, const QByteArray&) { pongSeen_ = true; });
  QNetworkRequest request(lease_.signalUri());
  request.setRawHeader("authorization", "Bearer " + lease_.accessToken().toUtf8());
  openTimer_->start(kOpenLimit, false);
  loadInitialIce();
  ws->open(request);
}

void NativeRtcConnection::onOpened() {
  socketOpen_ = true;
  maybeReady();
}

void NativeRtcConnection::maybeReady() {
  if (closed_ || !socket_ || !socketOpen_ || !iceConfigured_ || attemptConnected_) return;
  openTimer_->stop();
  attemptConnected_ = true;
  attempt_ = 0;
  pongSeen_ = true;
  pingTimer_->start(kPing, true);
  if (ready_ && !readyResult_) {
    deadline_->stop();
    everReady_ = true;
    readyResult_ = true;
    log("rtc_signal_ready elapsed_ms=" + elapsed());
    Completer<> r = *ready_;
    r.complete();
  }
}

void NativeRtcConnection::onMessage(const QString& text) {
  if (closed_ || !attemptConnected_ || attemptEnded_) return;
  const QByteArray utf8 = text.toUtf8();
  InboundSignal signal;
  try {
    signal =
        readInboundSignal(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), lease_.sessionId());
  } catch (const NativeRtcFormatError&) {
    endAttempt("NativeRtcFormatError");
    return;
  }
  if (std::holds_alternative<InboundBye>(signal)) {
    remoteBye_ = true;
    detach(close());
    return;
  }
  const InboundLine& in = std::get<InboundLine>(signal);
  log("signal_in type=remote_signal." + in.kind + " generation=" + std::to_string(in.generation));
  generation_ = std::max(generation_, in.generation);
  if (!in.line.empty()) write(in.line);
}

void NativeRtcConnection::onSocketEnded(bool handshakeFailed) {
  if (attemptEnded_ || !socket_) return;
  if (closed_) {
    endAttempt("");
    return;
  }
  if (attemptConnected_) {
    const int code = socket_->closeCode();
    log("signal_down code=" + std::to_string(code));
    if (code == QWebSocketProtocol::CloseCodePolicyViolated) {
      failure_ = NativeRtcStartFailure::accessLost;
      endAttempt("");
      detach(close());
      return;
    }
    endAttempt("");
    return;
  }
  const std::optional<int> status = handshakeStatus(socket_->errorString());
  if (handshakeFailed && status && (*status == 401 || *status == 403 || *status == 404 || *status == 410)) {
    accessLost("rtc_signal_authorization_lost");
    endAttempt("");
    return;
  }
  endAttempt("WebSocketException");
}

void NativeRtcConnection::endAttempt(const std::string& error) {
  if (attemptEnded_) return;
  attemptEnded_ = true;
  openTimer_->stop();
  pingTimer_->stop();
  QWebSocket* ws = std::exchange(socket_, nullptr);
  attemptConnected_ = false;
  if (ws) {
    ws->disconnect(this);
    ws->abort();
    ws->deleteLater();
  }
  if (closed_) return;
  if (!error.empty()) log("signal_retry error=" + error);
  if (everReady_) write("signal_down 0 0 - -");
  retryTimer_->start(nativeRtcBackoff(attempt_), false);
}

void NativeRtcConnection::loadInitialIce() {
  if (iceConfigured_ || initialIceRunning_) return;
  initialIceRunning_ = true;
  detach(runInitialIce());
}

QCoro::Task<void> NativeRtcConnection::runInitialIce() {
  std::weak_ptr<bool> alive = alive_;
  const IceLoad loaded = co_await loadIceLine(ice_, lease_.ice(), lease_.accessToken(), false);
  if (alive.expired()) co_return;
  initialIceRunning_ = false;
  if (closed_) co_return;
  if (loaded.denied) {
    accessLost("rtc_signal_authorization_lost");
    endAttempt("");
    co_return;
  }
  if (!loaded.line) {
    endAttempt(loaded.error);
    co_return;
  }
  write(*loaded.line);
  iceConfigured_ = true;
  scheduleRefresh(kIceRefresh, 0);
  maybeReady();
}

void NativeRtcConnection::scheduleRefresh(std::chrono::milliseconds delay, int attempt) {
  if (closed_) return;
  refreshTimer_ = clock_.createTimer([this, attempt] { detach(refresh(attempt)); });
  refreshTimer_->start(delay, false);
}

QCoro::Task<void> NativeRtcConnection::refresh(int attempt) {
  std::weak_ptr<bool> alive = alive_;
  const IceLoad loaded = co_await loadIceLine(ice_, lease_.ice(), lease_.accessToken(), true);
  if (alive.expired() || closed_) co_return;
  if (loaded.denied) {
    accessLost("rtc_ice_authorization_lost");
    co_return;
  }
  if (!loaded.line) {
    log("rtc_ice_refresh_retry error=" + loaded.error);
    scheduleRefresh(nativeRtcBackoff(attempt), attempt + 1);
    co_return;
  }
  write(*loaded.line);
  scheduleRefresh(kIceRefresh, 0);
}

void NativeRtcConnection::accessLost(const char* line) {
  log(line);
  failure_ = NativeRtcStartFailure::accessLost;
  detach(close());
}

void NativeRtcConnection::stopTimers() {
  deadline_->stop();
  openTimer_->stop();
  pingTimer_->stop();
  retryTimer_->stop();
  refreshTimer_->stop();
  ice_.cancel();
}

void NativeRtcConnection::sendSocketBye() {
  if (byeSent_) return;
  byeSent_ = true;
  if (socket_ && attemptConnected_) {
    socket_->sendTextMessage(QString::fromStdString(byeMessage(lease_.sessionId(), generation_)));
    socket_->flush();
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
  }
}

QCoro::Task<void> NativeRtcConnection::close() {
  Completer<> done = closing_ ? *closing_ : Completer<>();
  if (!closing_) {
    closing_ = done;
    detach(runClose(done));
  }
  co_await done;
}

QCoro::Task<void> NativeRtcConnection::runClose(Completer<> done) {
  std::weak_ptr<bool> alive = alive_;
  const bool exitedFirst = closed_ && exitCode_.has_value();
  closed_ = true;
  stopTimers();
  if (ready_ && !readyResult_) {
    Completer<> r = *ready_;
    r.complete();
  }
  sendSocketBye();
  if (!exitedFirst && !exitCode_) {
    try {
      co_await transport_->writeLine("bye " + std::to_string(generation_) + " 0 - -");
      if (!alive.expired()) co_await transport_->close();
    } catch (...) {
      if (!alive.expired()) transport_->forceClose();
    }
  }
  if (alive.expired()) co_return;
  // The program ends on "bye"; one that does not is ended.
  if (!exitCode_) {
    auto kill = clock_.createTimer([this] {
      if (!exitCode_) transport_->forceClose();
    });
    kill->start(kStepLimit, false);
    Completer<> ended = exited_;
    co_await ended;
  }
  if (alive.expired()) co_return;
  if (socket_) endAttempt("");
  done.complete();
}

QCoro::Task<void> NativeRtcConnection::watchExit() {
  std::weak_ptr<bool> alive = alive_;
  const int code = co_await transport_->exitCode();
  if (alive.expired()) co_return;
  exitCode_ = code;
  if (!closed_) {
    closed_ = true;
    stopTimers();
    if (code != 0) log("rtc_native_exit code=" + std::to_string(code));
    sendSocketBye();
  }
  if (socket_) endAttempt("");
  if (ready_ && !readyResult_) {
    Completer<> r = *ready_;
    r.complete();
  }
  firstFrame_.complete();
  exited_.complete();
}

QCoro::Task<void> NativeRtcConnection::sendControl(QString message) {
  if (closed_ || message.isEmpty() || message.size() > kMaxControlLength) {
    throw std::logic_error("Invalid NativeRtc control message");
  }
  const QByteArray utf8 = message.toUtf8();
  co_await transport_->writeLine("control 0 0 - " +
                                 hexField(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))));
}

QCoro::Task<bool> NativeRtcConnection::firstFrameReached() {
  Completer<> reached = firstFrame_;
  std::weak_ptr<bool> alive = alive_;
  co_await reached;
  const bool shown = !alive.expired() && firstFrameShown_;
  co_return shown;
}

QCoro::Task<int> NativeRtcConnection::exited() {
  Completer<> done = exited_;
  co_await done;
  int code = *exitCode_;
  co_return code;
}

}  // namespace velmora::native_rtc
