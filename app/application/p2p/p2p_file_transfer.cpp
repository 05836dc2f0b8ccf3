#include "application/p2p/p2p_file_transfer.h"

#include "application/session/assistant_realtime_gateway.h"
#include "application/transfers/transfer_observer.h"
#include "data/transfers/assistant_api_transfers.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "transport/p2p/p2p_send_window.h"

namespace velmora {

namespace {

constexpr const char* kEnded = "传输已结束";
constexpr const char* kTransferDisconnected = "P2P 连接断开";
constexpr const char* kBadAck = "接收确认无效";
constexpr const char* kIdleFailure = "连接或接收确认长时间无进度";
constexpr const char* kPhoneCancelled = "手机已取消传输";
constexpr const char* kRetryOnPhone = "P2P 未完成，可在手机上重试";
constexpr const char* kVerified = "P2P 文件已接收并校验";

// Waits for a task at most `limit`: nothing when the time ran out, else its value or failure.
template <typename T>
QCoro::Task<std::optional<T>> bounded(QCoro::Task<T> task, std::chrono::milliseconds limit, Clock& clock) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
  };
  auto outcome = std::make_shared<Outcome>();
  Completer<> settled;
  detach([](QCoro::Task<T> t, std::shared_ptr<Outcome> o, Completer<> s) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
      } else {
        o->value = co_await t;
      }
    } catch (...) {
      o->error = std::current_exception();
    }
    o->finished = true;
    s.complete();
  }(std::move(task), outcome, settled));
  auto timer = clock.createTimer([settled]() mutable { settled.complete(); });
  timer->start(limit, false);
  co_await settled;
  timer->stop();
  if (!outcome->finished) co_return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  std::optional<T> value = std::move(outcome->value);
  co_return value;
}

// void tasks report whether they finished in time.
QCoro::Task<bool> boundedVoid(QCoro::Task<void> task, std::chrono::milliseconds limit, Clock& clock) {
  auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await t;
    co_return true;
  }(std::move(task));
  auto result = co_await bounded<bool>(std::move(wrapped), limit, clock);
  co_return result.has_value();
}

std::optional<std::int64_t> lenientId(const P2PJson& object) {
  auto it = object.find("id");
  if (it == object.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).toLongLong();
  return 0;
}

}  // namespace

QString p2pFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& e) {
    return QString::fromUtf8(e.what());
  } catch (const P2PStateFailure& e) {
    return QStringLiteral("Bad state: ") + QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("P2P 传输失败");
  }
}

P2PFileTransfer::P2PFileTransfer(Collaborators collaborators, ComputerP2PSession session,
                                 std::shared_ptr<P2PTransferSource> source)
    : c_(std::move(collaborators)),
      clock_(c_.clock ? *c_.clock : Clock::instance()),
      session_(std::move(session)),
      source_(std::move(source)),
      token_(std::make_shared<RemoteFileCancellation>()) {
  if (!c_.peers) {
    c_.peers = [](const WebRtcPeerConfig& config) {
      return WebRtcPeerConnection::create(config, WebRtcPeerOptions::fromEnvironment());
    };
  }
  sendingDone_.complete();  // until a sending task starts
}

P2PFileTransfer::~P2PFileTransfer() {
  *alive_ = false;
  if (idle_) idle_->stop();
  if (channel_) channel_->setHandlers({});
  token_->cancel();
}

void P2PFileTransfer::say(const QString& text) {
  if (observed() && c_.status) c_.status(text);
}

QCoro::Task<void> P2PFileTransfer::start() {
  if (ended_) co_return;
  auto alive = alive_;
  if (observed() && c_.observer) {
    c_.observer->start(
        source_->name(),
        [this, alive] {
          if (*alive) detach(cancel());
        },
        TransferPath::p2p, transferId());
    c_.observer->markPhase(transferId(), TransferPhase::connecting);
  }
  std::exception_ptr failure;
  try {
    if (session_.offerSdp.trimmed().isEmpty()) throw P2PStateFailure("P2P offer 为空");
    IceConfiguration ice = co_await c_.api->iceConfiguration();
    if (ended_) throw P2PStateFailure(kEnded);
    WebRtcPeerConfig config;
    config.iceServers = ice.iceServers;
    config.transportPolicy = ice.iceTransportPolicy;
    auto peer = c_.peers(config);
    if (!peer) throw WebRtcFailure("无法建立 P2P 连接");
    if (ended_) {
      co_await peer->close();
      co_await dispose();
      co_return;
    }
    peer_ = std::move(peer);
    WebRtcPeerConnection::Handlers handlers;
    handlers.dataChannel = [this](std::shared_ptr<WebRtcDataChannel> channel) { acceptChannel(std::move(channel)); };
    handlers.localCandidate = [this](WebRtcCandidate candidate) { localCandidate(candidate); };
    handlers.iceState = [this](WebRtcIceState state) { iceState(state); };
    peer_->setHandlers(std::move(handlers));
    co_await peer_->setRemoteDescription(session_.offerSdp, true);
    co_await addRemoteCandidates(session_.mobileCandidates);
    if (c_.gateway) {
      events_ = c_.gateway->events().listen([this](const RealtimeEvent& event) { handleRealtimeEvent(event); });
      states_ = c_.gateway->connectionStates().listen([this, alive](const RealtimeConnectionState& state) {
        if (*alive && state == RealtimeConnectionState::connected) detach(refreshSessionSnapshot());
      });
    }
    const QString answer = co_await peer_->createAnswer();
    co_await peer_->setLocalDescription(answer, false);
    if (ended_) throw P2PStateFailure(kEnded);
    co_await c_.api->answerP2PSession(session_.id, answer);
    flushComputerCandidates();
    say(QStringLiteral("已响应 P2P 文件请求，正在建立连接"));
    if (observed() && c_.observer) c_.observer->markPhase(transferId(), TransferPhase::transferring);
    if (!ended_) resetIdleDeadline();
    Completer<> done = done_;
    co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::exception_ptr reportFailure;
    try {
      co_await fail(p2pFailureText(failure));
    } catch (...) {
      reportFailure = std::current_exception();
    }
    if (reportFailure) {
      co_await dispose();
      std::rethrow_exception(reportFailure);
    }
  }
  co_await dispose();
}

void P2PFileTransfer::acceptChannel(std::shared_ptr<WebRtcDataChannel> channel) {
  if (ended_ || channel_ || channel->label() != QLatin1String(p2pChannelLabel(session_))) {
    channel->close();
    return;
  }
  channel_ = std::move(channel);
  auto query = [channel = channel_.get()] { return channel->bufferedAmount(); };
  window_ = std::make_unique<P2PSendWindow>(query, token_, clock_);
  channel_->setBufferedAmountLowThreshold(P2PSendWindow::kLowThreshold);
  WebRtcDataChannel::Handlers handlers;
  handlers.bufferedAmountLow = [this] {
    if (window_) window_->wake();
  };
  handlers.message = [this](const std::uint8_t* data, std::size_t size, bool binary) {
    handleMessage(data, size, binary);
  };
  handlers.state = [this](WebRtcChannelState state) { channelState(state); };
  channel_->setHandlers(std::move(handlers));
  if (channel_->state() == WebRtcChannelState::open) startSending();
}

void P2PFileTransfer::channelState(WebRtcChannelState state) {
  if (state == WebRtcChannelState::open) {
    startSending();
  } else if (state == WebRtcChannelState::closed) {
    if (session_.range) {
      end();
    } else {
      linkEnded();
    }
  }
}

void P2PFileTransfer::iceState(WebRtcIceState state) {
  if (state == WebRtcIceState::failed || state == WebRtcIceState::disconnected || state == WebRtcIceState::closed) {
    linkDown_ = true;
    linkEnded();
  }
  if (state == WebRtcIceState::failed || state == WebRtcIceState::closed) release();
}

bool P2PFileTransfer::awaitsVerdict() const {
  const auto kind = source_->kind();
  return finalSent_ &&
         (kind == P2PTransferSource::Kind::singleFile || kind == P2PTransferSource::Kind::directoryArchive);
}

// Before the final message a lost link is a failure; after it, the receiver may have verified
// everything and its "received" be lost with the link, so its report to the service decides.
void P2PFileTransfer::linkEnded() {
  if (ended_) return;
  if (!awaitsVerdict()) {
    failLater(kTransferDisconnected);
    return;
  }
  if (verdict_) return;
  auto alive = alive_;
  verdict_ = clock_.createTimer([this, alive] {
    if (*alive) detach(takeVerdict());
  });
  verdict_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kVerdictWait), false);
}

QCoro::Task<void> P2PFileTransfer::takeVerdict() {
  if (ended_) co_return;
  auto alive = alive_;
  std::optional<ComputerP2PSession> record = co_await fetchSession();
  if (!*alive || ended_) co_return;
  const bool settled =
      record && (record->status == QLatin1String("ready") || record->status == QLatin1String("failed") ||
                 record->status == QLatin1String("expired") || record->status == QLatin1String("cancelled"));
  if (settled) {
    applySnapshot(*record, false);
  } else {
    failLater(kTransferDisconnected);
  }
}

void P2PFileTransfer::localCandidate(const WebRtcCandidate& candidate) {
  auto text = encodeIceCandidate(candidate.candidate, candidate.sdpMLineIndex,
                                 candidate.sdpMid.isEmpty() ? std::nullopt : std::optional<QString>(candidate.sdpMid));
  if (!text) return;
  localCandidates_.push_back(*text);
  flushComputerCandidates();
}

void P2PFileTransfer::flushComputerCandidates() {
  if (localCandidates_.isEmpty()) return;
  // The whole list every time; failures change nothing.
  detach([](TransferApi* api, std::int64_t id, QStringList list) -> QCoro::Task<void> {
    try {
      co_await api->updateP2PCandidates(id, list);
    } catch (...) {
    }
  }(c_.api, session_.id, localCandidates_));
}

QCoro::Task<void> P2PFileTransfer::addRemoteCandidates(QStringList candidates) {
  if (!peer_) co_return;
  for (const QString& text : candidates) {
    if (appliedRemote_.count(text)) continue;
    appliedRemote_.insert(text);
    auto decoded = decodeIceCandidate(text);
    if (!decoded || !peer_) continue;
    peer_->addIceCandidate(
        {decoded->candidate, decoded->sdpMid.value_or(QString()), decoded->sdpMLineIndex.value_or(0)});
  }
}

void P2PFileTransfer::handleMessage(const std::uint8_t* data, std::size_t size, bool binary) {
  if (binary || ended_) return;
  auto message =
      decodeP2PControl(std::string_view(reinterpret_cast<const char*>(data), size), p2p::kReceiverControlLimit);
  if (!message) {
    failLater(kBadAck);
    return;
  }
  try {
    handleControl(*message);
  } catch (...) {
    failLater(kBadAck);
  }
}

void P2PFileTransfer::handleControl(const P2PJson& message) {
  const std::string type = p2pControlType(message);
  if (type == "thumbnail_request" || type == "range_read" || type == "range_cancel") {
    if (source_->accept(type, message) && type != "thumbnail_request") resetIdleDeadline();
    return;
  }
  if (type == "ack") {
    auto ack = readP2PAck(message);
    if (!ack || !window_ || ack->bytes > window_->sent()) throw P2PFormatFailure("ack");
    if (ack->flow2) {
      window_->negotiateWideWindow();
      channel_->setBufferedAmountLowThreshold(P2PSendWindow::kWideLowThreshold);
    }
    if (window_->acknowledge(ack->bytes)) {
      if (source_->kind() == P2PTransferSource::Kind::singleFile && observed() && c_.observer)
        c_.observer->progress(transferId(), ack->bytes);
      resetIdleDeadline();
    }
    return;
  }
  if (type == "received" && finalSent_) {
    if (observed() && c_.observer) c_.observer->finish(transferId());
    say(kVerified);
    end();
  }
}

void P2PFileTransfer::startSending() {
  if (sending_ || ended_ || !channel_) return;
  sending_ = true;
  sendingDone_ = Completer<>();
  detach(sendOnce());
}

QCoro::Task<void> P2PFileTransfer::sendOnce() {
  auto alive = alive_;
  Completer<> finished = sendingDone_;
  std::exception_ptr failure;
  bool integrity = false;
  try {
    P2PSendOperations operations;
    operations.sendControl = [this](P2PJson message) { return sendControlOp(std::move(message)); };
    operations.sendBinary = [this](P2PBytes bytes) { return sendBinaryOp(std::move(bytes)); };
    operations.progress = [this, alive](std::int64_t files, std::int64_t bytes) {
      if (*alive && observed() && c_.observer) {
        TransferProgressOptions done;
        done.files = files;
        c_.observer->progress(transferId(), bytes, done);
      }
    };
    P2PJson last = co_await source_->stream(token_, operations);
    if (!*alive || ended_) throw P2PStateFailure(kEnded);
    finalSent_ = true;
    if (source_->kind() == P2PTransferSource::Kind::directoryArchive && observed() && c_.observer) {
      TransferProgressOptions totals;
      totals.files = p2pInteger(last, "files");
      c_.observer->progress(transferId(), p2pInteger(last, "bytes").value_or(0), totals);
    }
    sendText(last);
    if (!ended_) say(QStringLiteral("已发送，等待接收端校验"));
  } catch (const RemoteFileIntegrityFailure&) {
    failure = std::current_exception();
    integrity = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive) {
    try {
      co_await fail(p2pFailureText(failure), integrity);
    } catch (...) {
    }
  }
  finished.complete();
}

void P2PFileTransfer::sendText(const P2PJson& message) {
  token_->throwIfCancelled();
  if (!channel_ || !channel_->sendText(encodeP2PControl(message))) throw WebRtcFailure("P2P 控制消息发送失败");
}

QCoro::Task<void> P2PFileTransfer::sendControlOp(P2PJson message) {
  if (ended_) throw P2PStateFailure(kEnded);
  if (observed() && c_.observer) {
    TransferProgressOptions totals;
    totals.totalBytes = p2pInteger(message, "bytes");
    if (!totals.totalBytes) totals.totalBytes = p2pInteger(message, "size");
    totals.totalFiles = p2pInteger(message, "files");
    c_.observer->progress(transferId(), 0, totals);
  }
  say(QStringLiteral("P2P 正在发送 ") + source_->name());
  sendText(message);
  co_return;
}

QCoro::Task<void> P2PFileTransfer::sendBinaryOp(P2PBytes bytes) {
  auto alive = alive_;
  for (std::size_t offset = 0; offset < bytes->size();) {
    const std::size_t n = std::min(p2p::kFrameLimit, bytes->size() - offset);
    co_await window_->take(static_cast<std::int64_t>(n));
    if (!*alive || ended_) throw P2PStateFailure(kEnded);
    if (observed() && c_.observer) c_.observer->markFirstByte(transferId());
    if (!channel_->sendBinary(bytes, offset, n)) throw WebRtcFailure("P2P 数据发送失败");
    offset += n;
  }
}

void P2PFileTransfer::resetIdleDeadline() {
  if (idle_) idle_->stop();
  auto alive = alive_;
  idle_ = clock_.createTimer([this, alive] {
    if (*alive) failLater(kIdleFailure);
  });
  idle_->start(std::chrono::duration_cast<std::chrono::milliseconds>(session_.range ? kRangeIdle : kIdle), false);
}

void P2PFileTransfer::failLater(QString message, bool sourceChanged) {
  if (ended_) return;
  detach(fail(std::move(message), sourceChanged));
}

QCoro::Task<void> P2PFileTransfer::fail(QString message, bool sourceChanged) {
  if (ended_) co_return;
  ended_ = true;
  token_->cancel();
  release();
  auto alive = alive_;
  // Once disposed (its coordinator stopped), the transfer touches none of its collaborators:
  // they may be gone by the time an answer wakes it.
  const auto gone = [&] { return !*alive || disposing_; };
  // Over a link known down nothing reaches the peer: no error to wait for.
  if (!linkDown_ && channel_ && channel_->sendText(encodeP2PControl(p2pError(message, sourceChanged)))) {
    errorSent_ = true;
    // Closing drops what the channel still holds: let the error out first. A loaded peer drains
    // slowly but steadily, and a lost packet stalls it for a resend time-out, so the wait gives up
    // only after 5 s without the buffer shrinking (20 s at most).
    auto channel = channel_;
    std::int64_t buffered = channel->bufferedAmount();
    for (int still = 0, waited = 0; buffered > 0 && still < 5000 && waited < 20000; waited += 10) {
      Completer<> tick;
      auto timer = clock_.createTimer([tick]() mutable { tick.complete(); });
      timer->start(std::chrono::milliseconds(10), false);
      co_await tick;
      if (gone()) co_return;
      const std::int64_t now = channel->bufferedAmount();
      still = now < buffered ? 0 : still + 10;
      buffered = now;
    }
  }
  TransferApi* api = c_.api;
  const std::int64_t id = session_.id;
  bool reported = false;
  try {
    reported = co_await boundedVoid(api->updateP2PStatus(id, QStringLiteral("failed"), message), kReportBound, clock_);
  } catch (...) {
    reported = false;
  }
  if (gone()) co_return;
  if (!reported) {
    std::optional<ComputerP2PSession> record;
    try {
      record = co_await bounded<ComputerP2PSession>(api->getP2PSession(id), kReportBound, clock_);
    } catch (...) {
    }
    if (gone()) co_return;
    if (record && record->status == QLatin1String("cancelled")) {
      if (observed() && c_.observer) c_.observer->cancel(transferId(), kPhoneCancelled);
      say(kPhoneCancelled);
      done_.complete();
      co_return;
    }
  }
  say(kRetryOnPhone);
  if (observed() && c_.observer) c_.observer->fail(transferId(), message, true);
  done_.complete();
}

void P2PFileTransfer::end() {
  ended_ = true;
  token_->cancel();
  release();
  done_.complete();
}

void P2PFileTransfer::release() {
  if (released_) return;
  released_ = true;
  if (c_.released) c_.released();
}

QCoro::Task<void> P2PFileTransfer::cancel() {
  if (!ended_) {
    end();
    detach([](TransferApi* api, std::int64_t id, Clock* clock) -> QCoro::Task<void> {
      try {
        co_await boundedVoid(api->updateP2PStatus(id, QStringLiteral("cancelled"), QStringLiteral("电脑已停止共享")),
                             kReportBound, *clock);
      } catch (...) {
      }
    }(c_.api, session_.id, &clock_));
    if (observed() && c_.observer) c_.observer->cancel(transferId(), QStringLiteral("共享已停止"));
    say(QStringLiteral("P2P 传输已取消"));
  }
  co_await dispose();
}

void P2PFileTransfer::handleRealtimeEvent(const RealtimeEvent& event) {
  if (ended_) return;
  if (event.type != QLatin1String("warehouse_p2p_session.created") &&
      event.type != QLatin1String("warehouse_p2p_session.updated"))
    return;
  auto payload = warehouseEventPayload(event);
  if (!payload || lenientId(*payload) != session_.id) return;
  ComputerP2PSession record;
  try {
    record = ComputerP2PSession::fromJson(*payload);
  } catch (...) {
    return;
  }
  applySnapshot(record, false);
}

void P2PFileTransfer::applySnapshot(const ComputerP2PSession& record, bool fromRefresh) {
  if (ended_) return;
  const QString& status = record.status;
  const bool verdictDue = source_->kind() == P2PTransferSource::Kind::singleFile || verdict_;
  if (status == QLatin1String("ready") && finalSent_ && verdictDue) {
    if (observed() && c_.observer) c_.observer->finish(transferId());
    say(kVerified);
    end();
  } else if (status == QLatin1String("failed") || status == QLatin1String("expired")) {
    if (fromRefresh) {
      failLater(record.errorMessage.isEmpty() ? QStringLiteral("P2P 会话已结束") : record.errorMessage);
      return;
    }
    // The other side has reported already: nothing is sent or posted.
    if (observed() && c_.observer) c_.observer->fail(transferId(), record.errorMessage, true);
    say(kRetryOnPhone);
    end();
  } else if (status == QLatin1String("cancelled")) {
    if (fromRefresh) {
      failLater(record.errorMessage.isEmpty() ? QStringLiteral("P2P 会话已结束") : record.errorMessage);
      return;
    }
    if (observed() && c_.observer) c_.observer->cancel(transferId(), kPhoneCancelled);
    say(kPhoneCancelled);
    end();
  } else {
    detach(addRemoteCandidates(record.mobileCandidates));
  }
}

QCoro::Task<std::optional<ComputerP2PSession>> P2PFileTransfer::fetchSession() {
  try {
    co_return co_await bounded<ComputerP2PSession>(c_.api->getP2PSession(session_.id), kReportBound, clock_);
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<void> P2PFileTransfer::refreshSessionSnapshot() {
  if (ended_) co_return;
  auto alive = alive_;
  std::optional<ComputerP2PSession> record = co_await fetchSession();
  if (!*alive || !record || ended_) co_return;
  applySnapshot(*record, true);
}

QCoro::Task<void> P2PFileTransfer::dispose() {
  if (!disposing_) {
    disposing_ = true;
    co_await runDispose();
    disposed_.complete();
    co_return;
  }
  Completer<> disposed = disposed_;
  co_await disposed;
}

QCoro::Task<void> P2PFileTransfer::runDispose() {
  if (idle_) idle_->stop();
  if (verdict_) verdict_->stop();
  events_.reset();
  states_.reset();
  if (channel_) {
    auto channel = channel_;
    auto alive = alive_;
    channel->setHandlers({});
    // The peer's stack hands a stream's last messages to its application a moment after they
    // arrived, and a reset of the stream that overtakes them drops them there. Nothing answers
    // an error, so after one the peer gets the first word on closing (a receiver closes when it
    // reads the error), for a bounded time.
    if (errorSent_ && !linkDown_) {
      QCoro::Task<void> lingering =
          waitForChannelEnd(channel, true, std::chrono::duration_cast<std::chrono::milliseconds>(kErrorLinger), clock_);
      co_await lingering;
      if (!*alive) co_return;
    }
    // A graceful close lets what the channel still holds reach the peer before the connection
    // goes: the stream reset follows the data, and the channel reports closed once the peer has
    // taken all of it. A loaded peer or one lost packet (SCTP waits a second or more to resend)
    // takes longer than a moment, so the wait is bounded by seconds; a link already known down
    // is not waited for.
    channel->close();
    if (!linkDown_) {
      QCoro::Task<void> closing = waitForChannelEnd(
          channel, false, std::chrono::duration_cast<std::chrono::milliseconds>(kGracefulClose), clock_);
      co_await closing;
      if (!*alive) co_return;
    }
  }
  if (peer_) {
    peer_->setHandlers({});
    co_await peer_->close();
  }
  Completer<> sending = sendingDone_;
  co_await sending;
}

}  // namespace velmora
