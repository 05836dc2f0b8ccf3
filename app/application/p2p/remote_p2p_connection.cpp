#include "application/p2p/remote_p2p_connection.h"

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

constexpr const char* kDisconnected = "P2P 连接已断开";
constexpr const char* kSessionUnavailable = "P2P 会话不可用";
constexpr const char* kSendFailed = "P2P 接收确认发送失败";
constexpr const char* kRangeSourceChanged = "源文件已变化或已停止共享，请刷新共享池";
constexpr const char* kChangedInTransfer = "文件在传输中发生变化";
constexpr const char* kRemoteChanged = "远程文件已变化，请刷新目录后重试";
constexpr std::chrono::milliseconds kPollConnecting{700};
constexpr std::chrono::milliseconds kPollOpen{7000};
constexpr std::chrono::milliseconds kCleanupBound{5000};
// How long the confirmation may take to leave the channel's buffer before the channel is closed.
constexpr std::chrono::milliseconds kConfirmDrain{3000};
constexpr std::chrono::milliseconds kDrainLook{5};
// How long our own close of the channel may take to reach the answering side before teardown.
constexpr std::chrono::milliseconds kCloseDrain{2000};
constexpr std::size_t kMaxTextUnits = 8192;

// Waits for a completer of the caller's own at most `limit`, completing it when the time runs
// out; true when something else completed it first.
QCoro::Task<bool> waitAtMost(Completer<> signal, std::chrono::milliseconds limit, Clock& clock) {
  auto timedOut = std::make_shared<bool>(false);
  auto timer = clock.createTimer([signal, timedOut]() mutable {
    if (signal.isCompleted()) return;
    *timedOut = true;
    signal.complete();
  });
  timer->start(limit, false);
  try {
    co_await signal;
  } catch (...) {
  }
  timer->stop();
  co_return !*timedOut;
}

// Runs a clean-up step at most 5 s; its failure or time-out is swallowed.
QCoro::Task<void> ignoring(QCoro::Task<void> step, Clock& clock) {
  Completer<> done;
  detach([](QCoro::Task<void> t, Completer<> d) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
    }
    d.complete();
  }(std::move(step), done));
  co_await waitAtMost(done, kCleanupBound, clock);
}

// Waits until the channel holds nothing more to send, looking every few milliseconds, at most
// `limit`.
QCoro::Task<void> waitUntilSent(std::shared_ptr<WebRtcDataChannel> channel, std::chrono::milliseconds limit,
                                Clock& clock) {
  for (std::chrono::milliseconds waited{0}; channel->bufferedAmount() > 0 && waited < limit; waited += kDrainLook) {
    Completer<> look;
    auto timer = clock.createTimer([look]() mutable { look.complete(); });
    timer->start(kDrainLook, false);
    co_await look;
  }
}

std::optional<std::int64_t> lenientSessionId(const nlohmann::ordered_json& object) {
  auto it = object.find("id");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned() || it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    bool ok = false;
    const qlonglong v = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return v;
  }
  return std::nullopt;
}

}  // namespace

// ---- intake ------------------------------------------------------------------------------------

bool P2PFrameIntake::push(const std::uint8_t* data, std::size_t size, bool binary) {
  if (binary) {
    if (size == 0 || size > p2p::kFrameLimit) return false;
  } else if (size > kMaxTextUnits) {
    // UTF-16 units never outnumber UTF-8 bytes: only long texts need counting.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (static_cast<std::size_t>(text.size()) > kMaxTextUnits) return false;
  }
  const std::int64_t length = binary ? static_cast<std::int64_t>(size) : 0;
  if (bytes_ + length > kMaxBytes) return false;
  const char* chars = reinterpret_cast<const char*>(data);
  if (binary && merge_ && !frames_.empty() && frames_.back().binary) {
    frames_.back().bytes.append(chars, static_cast<qsizetype>(size));
    bytes_ += length;
    return true;
  }
  if (frames_.size() >= kMaxFrames) return false;
  frames_.push_back(RemoteP2PFrame{binary, QByteArray(chars, static_cast<qsizetype>(size))});
  bytes_ += length;
  return true;
}

std::optional<RemoteP2PFrame> P2PFrameIntake::take() {
  if (frames_.empty()) return std::nullopt;
  RemoteP2PFrame frame = std::move(frames_.front());
  frames_.pop_front();
  if (frame.binary) bytes_ -= frame.bytes.size();
  return frame;
}

void P2PFrameIntake::clear() {
  frames_.clear();
  bytes_ = 0;
}

// ---- the connection ----------------------------------------------------------------------------

namespace {

class Connection final : public RemoteP2PChannel, public std::enable_shared_from_this<Connection> {
 public:
  using Create = std::function<QCoro::Task<ComputerP2PSession>(QString offerSdp)>;

  Connection(std::shared_ptr<RemoteP2PSignaling> signaling, Broadcast<RealtimeEvent>* events, Clock& clock,
             RemoteWebRtcDownload::PeerFactory peers, bool archive, bool thumbnail, bool range)
      : signaling_(std::move(signaling)),
        events_(events),
        clock_(clock),
        peers_(std::move(peers)),
        archive_(archive),
        thumbnail_(thumbnail),
        range_(range),
        intake_(!range),
        cancelled_(std::make_shared<RemoteFileCancellation>()) {}

  ~Connection() override {
    if (channel_) channel_->setHandlers({});
    if (peer_) peer_->setHandlers({});
  }

  Completer<> opened() const { return opened_; }
  bool cancelled() const { return cancelled_->isCancelled(); }

  QCoro::Task<void> open(Create create) {
    auto self = shared_from_this();
    WebRtcPeerConfig config = co_await signaling_->iceConfiguration(cancelled_);
    cancelled_->throwIfCancelled();
    auto peer = peers_(config);
    if (!peer) throw RemoteP2PUnavailable(kSessionUnavailable);
    if (cancelled()) {
      QCoro::Task<void> closing = peer->close();
      co_await ignoring(std::move(closing), clock_);
      throw RemoteFileCancelled();
    }
    peer_ = std::move(peer);
    std::weak_ptr<Connection> weak = self;
    WebRtcPeerConnection::Handlers handlers;
    handlers.localCandidate = [weak](WebRtcCandidate candidate) {
      if (auto c = weak.lock()) c->localCandidate(candidate);
    };
    handlers.iceState = [weak](WebRtcIceState state) {
      auto c = weak.lock();
      if (c && (state == WebRtcIceState::failed || state == WebRtcIceState::closed)) c->broken();
    };
    peer_->setHandlers(std::move(handlers));

    const char* label = range_ ? p2p::kRangeLabel : thumbnail_ ? p2p::kThumbnailLabel : p2p::kFileLabel;
    // Ordered and reliable, negotiated in band; the stack picks the stream id, which must suit
    // the DTLS role it ends up with (the answerer finds the channel by its label).
    channel_ = peer_->createDataChannel(QString::fromLatin1(label), true);
    if (!channel_) throw RemoteP2PUnavailable(kSessionUnavailable);
    if (cancelled()) {
      channel_->close();
      throw RemoteFileCancelled();
    }
    WebRtcDataChannel::Handlers channelHandlers;
    channelHandlers.state = [weak](WebRtcChannelState state) {
      auto c = weak.lock();
      if (!c) return;
      if (state == WebRtcChannelState::closed) c->broken();
      if (state == WebRtcChannelState::open) c->notify();
      c->checkOpened(state);
    };
    channelHandlers.message = [weak](const std::uint8_t* data, std::size_t size, bool binary) {
      if (auto c = weak.lock()) c->intake(data, size, binary);
    };
    checkOpened(channel_->state());
    channel_->setHandlers(std::move(channelHandlers));

    const QString offer = co_await peer_->createOffer();
    cancelled_->throwIfCancelled();
    co_await peer_->setLocalDescription(offer, true);
    cancelled_->throwIfCancelled();

    ComputerP2PSession record = co_await create(offer);
    sessionId_ = record.id;
    if (cancelled()) {
      // finish() ran while the creation call was out: its status waited for this id.
      co_await report();
      throw RemoteFileCancelled();
    }
    if (record.id <= 0 || record.archive != archive_ || record.thumbnail != thumbnail_ || record.range != range_ ||
        broken_)
      throw RemoteP2PUnavailable(kSessionUnavailable);
    if (events_) {
      subscription_ = events_->listen([weak](const RealtimeEvent& event) {
        if (auto c = weak.lock()) c->realtime(event);
      });
    }
    detach(poll(std::move(record)));
  }

  // ---- consumer side ----

  QCoro::Task<std::optional<RemoteP2PFrameEvent>> nextFrame(std::optional<std::chrono::milliseconds> limit,
                                                            std::shared_ptr<RemoteFileCancellation> stop) override {
    auto self = shared_from_this();
    if (!ready() && !(stop && stop->isCancelled())) {
      Completer<> wake;
      frameWaiter_ = wake;
      std::function<void()> remove;
      if (stop) remove = stop->listen([wake]() mutable { wake.complete(); });
      if (limit) {
        co_await waitAtMost(wake, *limit, clock_);
      } else {
        co_await wake;
      }
      if (remove) remove();
      frameWaiter_.reset();
    }
    if (!ready()) co_return std::nullopt;
    RemoteP2PFrameEvent event;
    if (finished_) {
      intake_.clear();
    } else if (auto frame = intake_.take()) {
      event.frame = std::move(frame);
    } else {
      event.failure = std::exchange(failure_, nullptr);
      failureDelivered_ = true;
    }
    co_return event;
  }

  void send(const P2PJson& message) override {
    if (cancelled()) throw RemoteFileCancelled();
    if (!channel_ || !channel_->sendText(encodeP2PControl(message))) throw RemoteP2PUnavailable(kSendFailed);
    confirmed_ = p2pControlType(message) == "received";
  }

  QCoro::Task<void> finish(QString status, QString message) override {
    if (finished_) co_return;
    auto self = shared_from_this();
    finished_ = true;
    status_ = status;
    message_ = message;
    cancelled_->cancel();
    opened_.complete();
    notify();
    wakeFrames();
    subscription_.reset();
    // Closing drops what the channel still holds: the confirmation leaves whole first, and the
    // stream reset then follows it on the association, so the answering side reads it before the
    // close, which it sees at once. Bounded in real time, like the close itself.
    if (channel_ && confirmed_ && !broken_) {
      QCoro::Task<void> sending = waitUntilSent(channel_, kConfirmDrain, Clock::instance());
      co_await sending;
    }
    if (channel_) {
      const bool open = !broken_ && channel_->state() == WebRtcChannelState::open;
      channel_->setHandlers({});
      channel_->close();
      // The answering side learns of the end from the stream reset, which leaves after what is
      // still buffered; tearing the connection down at once would leave it waiting for ICE to
      // time out. The channel reads closed once the peer has answered the reset. Like the
      // connection's own close, the wait is bounded in real time.
      if (open) {
        QCoro::Task<void> closing = waitForChannelEnd(channel_, false, kCloseDrain, Clock::instance());
        co_await closing;
      }
    }
    if (peer_) {
      peer_->setHandlers({});
      QCoro::Task<void> closing = peer_->close();
      co_await ignoring(std::move(closing), clock_);
    }
    co_await report();
  }

 private:
  // An event is waiting for the consumer: a frame, the failure, or the end.
  bool ready() const { return finished_ || !intake_.empty() || failure_; }
  void wakeFrames() {
    if (frameWaiter_) frameWaiter_->complete();
  }

  void checkOpened(WebRtcChannelState state) {
    if (state == WebRtcChannelState::open) opened_.complete();
  }

  void notify() { wake_.complete(); }

  void broken(std::exception_ptr failure = nullptr) {
    if (broken_ || cancelled()) return;
    broken_ = true;
    failure_ = failure ? failure : std::make_exception_ptr(RemoteP2PUnavailable(kDisconnected));
    intakeStopped_ = true;
    wakeFrames();
    notify();
  }

  void intake(const std::uint8_t* data, std::size_t size, bool binary) {
    if (broken_ || cancelled() || intakeStopped_) return;
    if (!intake_.push(data, size, binary)) {
      broken();
      return;
    }
    wakeFrames();
  }

  void localCandidate(const WebRtcCandidate& candidate) {
    if (cancelled() || candidate.candidate.trimmed().isEmpty()) return;
    auto text =
        encodeIceCandidate(candidate.candidate, candidate.sdpMLineIndex,
                           candidate.sdpMid.isEmpty() ? std::nullopt : std::optional<QString>(candidate.sdpMid));
    if (!text) return;
    local_.push_back(*text);
    notify();
  }

  void realtime(const RealtimeEvent& event) {
    if (cancelled() || event.type != QLatin1String("warehouse_p2p_session.updated")) return;
    auto payload = warehouseEventPayload(event);
    if (!payload || lenientSessionId(*payload) != sessionId_) return;
    try {
      pushed_ = ComputerP2PSession::fromJson(*payload);
    } catch (...) {
      return;
    }
    notify();
  }

  // Applies one record; true when the session is over.
  QCoro::Task<bool> apply(const ComputerP2PSession& record) {
    const QString& status = record.status;
    if (status == QLatin1String("failed") || status == QLatin1String("expired") ||
        status == QLatin1String("cancelled")) {
      if (range_ && record.errorMessage.contains(QString::fromUtf8(kRangeSourceChanged))) {
        broken(std::make_exception_ptr(RemoteFileIntegrityFailure(kRangeSourceChanged)));
      } else if (record.errorMessage.contains(QString::fromUtf8(kChangedInTransfer))) {
        broken(std::make_exception_ptr(RemoteFileIntegrityFailure(kRemoteChanged)));
      } else {
        broken();
      }
      co_return true;
    }
    if (!answerApplied_ && !record.answerSdp.trimmed().isEmpty()) {
      co_await peer_->setRemoteDescription(record.answerSdp, false);
      cancelled_->throwIfCancelled();
      answerApplied_ = true;
    }
    if (answerApplied_) {
      for (const QString& text : record.computerCandidates) {
        if (!applied_.insert(text).second) continue;
        auto decoded = decodeIceCandidate(text);
        if (decoded)
          peer_->addIceCandidate(
              {decoded->candidate, decoded->sdpMid.value_or(QString()), decoded->sdpMLineIndex.value_or(0)});
      }
    }
    co_return false;
  }

  QCoro::Task<void> poll(ComputerP2PSession first) {
    auto self = shared_from_this();
    std::optional<ComputerP2PSession> inHand = std::move(first);
    try {
      while (!cancelled() && !broken_) {
        wake_ = Completer<>();
        std::optional<ComputerP2PSession> record;
        if (pushed_) {
          record = std::exchange(pushed_, std::nullopt);
          inHand.reset();
        } else {
          record = std::exchange(inHand, std::nullopt);
        }
        if (record) {
          const bool over = co_await apply(*record);
          if (over) break;
        }
        cancelled_->throwIfCancelled();
        if (static_cast<std::size_t>(local_.size()) > sent_) {
          const QStringList copy = local_;
          try {
            co_await signaling_->sendP2PCandidates(sessionId_, copy, cancelled_);
            sent_ = static_cast<std::size_t>(copy.size());
          } catch (const RemoteFilesFailure&) {
            // Posted again with the next pass.
          }
          cancelled_->throwIfCancelled();
        }
        if (broken_) break;
        if (!pushed_) {
          const bool open = channel_ && channel_->state() == WebRtcChannelState::open;
          Completer<> wake = wake_;
          const bool woken = co_await waitAtMost(wake, open ? kPollOpen : kPollConnecting, clock_);
          cancelled_->throwIfCancelled();
          if (!woken && !pushed_ && !broken_) {
            try {
              inHand = co_await signaling_->p2pSession(sessionId_, cancelled_);
            } catch (const RemoteFilesFailure&) {
            }
            cancelled_->throwIfCancelled();
          }
        }
      }
    } catch (const RemoteFileCancelled&) {
    } catch (...) {
      if (!cancelled()) broken();
    }
  }

  QCoro::Task<void> report() {
    if (reported_ || sessionId_ <= 0 || !status_) co_return;
    reported_ = true;
    QCoro::Task<void> posting = signaling_->finishP2PSession(sessionId_, *status_, message_);
    co_await ignoring(std::move(posting), clock_);
  }

  std::shared_ptr<RemoteP2PSignaling> signaling_;
  Broadcast<RealtimeEvent>* events_;
  Clock& clock_;
  RemoteWebRtcDownload::PeerFactory peers_;
  bool archive_;
  bool thumbnail_;
  bool range_;
  Completer<> opened_;
  P2PFrameIntake intake_;
  std::optional<Completer<>> frameWaiter_;
  std::exception_ptr failure_;
  bool failureDelivered_ = false;
  bool intakeStopped_ = false;
  std::shared_ptr<RemoteFileCancellation> cancelled_;
  QStringList local_;
  std::set<QString> applied_;
  std::unique_ptr<WebRtcPeerConnection> peer_;
  std::shared_ptr<WebRtcDataChannel> channel_;
  std::int64_t sessionId_ = 0;
  std::size_t sent_ = 0;
  bool answerApplied_ = false;
  bool broken_ = false;
  bool confirmed_ = false;  // the last message sent was the confirmation of what arrived
  bool reported_ = false;
  bool finished_ = false;
  std::optional<QString> status_;
  QString message_;
  std::optional<Broadcast<RealtimeEvent>::Subscription> subscription_;
  Completer<> wake_;
  std::optional<ComputerP2PSession> pushed_;
};

}  // namespace

RemoteWebRtcDownload::RemoteWebRtcDownload(Broadcast<RealtimeEvent>* events, Options options)
    : events_(events), options_(std::move(options)) {
  if (!options_.peers) {
    options_.peers = [](const WebRtcPeerConfig& config) {
      return WebRtcPeerConnection::create(config, WebRtcPeerOptions::fromEnvironment());
    };
  }
}

QCoro::Task<std::shared_ptr<RemoteP2PChannel>> RemoteWebRtcDownload::connect(Signaling signaling, RemoteP2PTarget file,
                                                                             Cancellation cancellation) {
  return connectKind(std::move(signaling), std::move(file), Kind::file, std::move(cancellation));
}
QCoro::Task<std::shared_ptr<RemoteP2PChannel>> RemoteWebRtcDownload::connectArchive(Signaling signaling,
                                                                                    RemoteP2PTarget folder,
                                                                                    Cancellation cancellation) {
  return connectKind(std::move(signaling), std::move(folder), Kind::archive, std::move(cancellation));
}
QCoro::Task<std::shared_ptr<RemoteP2PChannel>> RemoteWebRtcDownload::connectThumbnail(Signaling signaling,
                                                                                      RemoteP2PTarget directory,
                                                                                      Cancellation cancellation) {
  return connectKind(std::move(signaling), std::move(directory), Kind::thumbnail, std::move(cancellation));
}
QCoro::Task<std::shared_ptr<RemoteP2PChannel>> RemoteWebRtcDownload::connectRange(Signaling signaling,
                                                                                  RemoteP2PTarget file,
                                                                                  Cancellation cancellation) {
  return connectKind(std::move(signaling), std::move(file), Kind::range, std::move(cancellation));
}

QCoro::Task<std::shared_ptr<RemoteP2PChannel>> RemoteWebRtcDownload::connectKind(Signaling signaling,
                                                                                 RemoteP2PTarget target, Kind kind,
                                                                                 Cancellation cancellation) {
  Clock& clock = options_.clock ? *options_.clock : Clock::instance();
  const bool waitsForOpen = kind == Kind::thumbnail || kind == Kind::range;
  auto connection = std::make_shared<Connection>(signaling, events_, clock, options_.peers, kind == Kind::archive,
                                                 kind == Kind::thumbnail, kind == Kind::range);
  Connection::Create create;
  switch (kind) {
    case Kind::file:
      create = [signaling, target](QString sdp) { return signaling->createP2PSession(target, std::move(sdp)); };
      break;
    case Kind::archive:
      create = [signaling, target](QString sdp) { return signaling->createP2PArchive(target, std::move(sdp)); };
      break;
    case Kind::thumbnail:
      create = [signaling, target](QString sdp) { return signaling->createP2PThumbnail(target, std::move(sdp)); };
      break;
    case Kind::range:
      create = [signaling, target, cancellation](QString sdp) {
        return signaling->createP2PRange(target, std::move(sdp), cancellation);
      };
      break;
  }

  struct Outcome {
    bool finished = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Completer<> settled;
  if (!cancellation->isCancelled()) {
    detach([](std::shared_ptr<Connection> c, Connection::Create make, bool waitOpen, std::shared_ptr<Outcome> o,
              Completer<> s) -> QCoro::Task<void> {
      try {
        co_await c->open(std::move(make));
        if (waitOpen) {
          Completer<> opened = c->opened();
          co_await opened;
          if (c->cancelled()) throw RemoteFileCancelled();
        }
        o->finished = true;
      } catch (...) {
        o->error = std::current_exception();
      }
      s.complete();
    }(connection, std::move(create), waitsForOpen, outcome, settled));
  }
  const auto limit = kind == Kind::thumbnail ? std::chrono::milliseconds(kThumbnailConnectLimit)
                     : kind == Kind::range   ? std::chrono::milliseconds(kRangeConnectLimit)
                                             : std::chrono::milliseconds(kFileConnectLimit);
  auto removeListener = cancellation->listen([settled]() mutable { settled.complete(); });
  co_await waitAtMost(settled, limit, clock);
  removeListener();
  if (!cancellation->isCancelled() && outcome->finished && !outcome->error) {
    std::shared_ptr<RemoteP2PChannel> channel = connection;
    co_return channel;
  }
  const bool cancelled = cancellation->isCancelled();
  QString status = cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed");
  QString message = QString::fromUtf8(kConnectFailed);
  co_await connection->finish(status, message);
  if (cancelled) throw RemoteFileCancelled();
  throw RemoteP2PUnavailable(kConnectFailed);
}

}  // namespace velmora
