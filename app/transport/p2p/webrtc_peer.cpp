#include "transport/p2p/webrtc_peer.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

#include "core/async.h"
#include "core/clock.h"
#include "core/off_thread.h"
#include "m1/peer_transport.h"

namespace velmora {

WebRtcIceState webRtcIceState(m1::PeerConnectionState state) {
  switch (state) {
    case m1::PeerConnectionState::New:
      return WebRtcIceState::fresh;
    case m1::PeerConnectionState::Connecting:
      return WebRtcIceState::checking;
    case m1::PeerConnectionState::Connected:
      return WebRtcIceState::connected;
    case m1::PeerConnectionState::Disconnected:
      return WebRtcIceState::disconnected;
    case m1::PeerConnectionState::Failed:
      return WebRtcIceState::failed;
    case m1::PeerConnectionState::Closed:
      return WebRtcIceState::closed;
  }
  return WebRtcIceState::failed;
}

const char* toString(WebRtcIceState state) {
  switch (state) {
    case WebRtcIceState::fresh:
      return "new";
    case WebRtcIceState::checking:
      return "checking";
    case WebRtcIceState::connected:
      return "connected";
    case WebRtcIceState::disconnected:
      return "disconnected";
    case WebRtcIceState::failed:
      return "failed";
    case WebRtcIceState::closed:
      return "closed";
  }
  return "failed";
}

WebRtcPeerOptions WebRtcPeerOptions::fromEnvironment() {
  WebRtcPeerOptions options;
#if defined(VELMORA_TEST_LOOPBACK_ICE)
  options.loopbackOnly = qEnvironmentVariable("M1_TEST_LOOPBACK_ICE") == QLatin1String("1");
#endif
  return options;
}

m1::TransportConfig webRtcTransportConfig(const nlohmann::ordered_json& iceServers, const QString& transportPolicy) {
  m1::TransportConfig config;
  config.relay_only = transportPolicy == QLatin1String("relay");
  if (!iceServers.is_array()) return config;
  auto text = [](const nlohmann::ordered_json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& entry : iceServers) {
    if (!entry.is_object()) continue;
    m1::IceServer server;
    auto urls = entry.find("urls");
    if (urls == entry.end()) urls = entry.find("url");
    if (urls != entry.end() && urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls != entry.end() && urls->is_array()) {
      for (const auto& url : *urls)
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
    }
    std::erase_if(server.urls, [](const std::string& url) {
      return url.rfind("stun:", 0) != 0 && url.rfind("turn:", 0) != 0 && url.rfind("turns:", 0) != 0;
    });
    if (server.urls.empty()) continue;
    server.username = text(entry, "username");
    server.credential = text(entry, "credential");
    config.ice_servers.push_back(std::move(server));
  }
  return config;
}

bool isLoopbackCandidate(const QString& candidateLine) {
  QString line = candidateLine.trimmed();
  if (line.startsWith(QLatin1String("a="))) line = line.mid(2);
  const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (fields.size() < 5) return false;
  QHostAddress address;
  if (!address.setAddress(fields[4])) return false;
  return address.isLoopback();
}

namespace {

// The seam's posted tasks, in the order they were posted. The queue is ours, under our mutex:
// Qt's event queue locks with futexes ThreadSanitizer cannot see, so nothing but the wake-up
// itself may cross threads through it.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool alive = true;
};

// Drains the queue on the UI thread. The wake-up is a call by name that carries no data: all
// the drain reads crossed threads under the queue's mutex.
class UiDrainer final : public QObject {
  Q_OBJECT
 public:
  explicit UiDrainer(std::shared_ptr<UiQueue> queue) : queue_(std::move(queue)) {}
  Q_INVOKABLE void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue_->mutex);
        if (queue_->tasks.empty() || !queue_->alive) {
          queue_->scheduled = false;
          return;
        }
        task = std::move(queue_->tasks.front());
        queue_->tasks.pop_front();
      }
      task();
    }
  }

 private:
  std::shared_ptr<UiQueue> queue_;
};

// Runs the seam's posted tasks on the UI thread; made there.
class UiRunner final : public m1::TaskRunner, public std::enable_shared_from_this<UiRunner> {
 public:
  UiRunner() : queue_(std::make_shared<UiQueue>()), drainer_(new UiDrainer(queue_)) {}
  ~UiRunner() override { kill(); }

  void post(std::function<void()> task) override {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->alive) return;
    queue_->tasks.push_back(std::move(task));
    if (queue_->scheduled) return;
    queue_->scheduled = true;
    // Under the mutex: kill() cannot retire the drainer in between.
    QMetaObject::invokeMethod(drainer_, "drain", Qt::QueuedConnection);
  }
  void post_delayed(int64_t delay_ms, std::function<void()> task) override {
    std::weak_ptr<UiRunner> weak = weak_from_this();
    post([weak, delay_ms, task = std::move(task)] {
      QTimer::singleShot(std::chrono::milliseconds(delay_ms), QCoreApplication::instance(), [weak, task] {
        auto self = weak.lock();
        if (self && self->alive()) task();
      });
    });
  }
  bool is_current() const override { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

  // Nothing posted runs after this. It may be called from inside a drain, so the drainer goes
  // later; a wake-up still pending then finds the queue dead.
  void kill() {
    std::deque<std::function<void()>> dropped;
    QObject* drainer = nullptr;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->alive = false;
      dropped.swap(queue_->tasks);
      drainer = std::exchange(drainer_, nullptr);
    }
    if (drainer) drainer->deleteLater();
  }
  bool alive() {
    std::lock_guard lock(queue_->mutex);
    return queue_->alive;
  }

 private:
  std::shared_ptr<UiQueue> queue_;
  QObject* drainer_;  // under queue_->mutex; null once killed
};

m1::PeerTransportFactory* transportFactory() {
  static std::unique_ptr<m1::PeerTransportFactory> factory = m1::make_gst_transport_factory();
  return factory.get();
}

WebRtcChannelState channelState(m1::DataChannelState state) {
  switch (state) {
    case m1::DataChannelState::Connecting:
      return WebRtcChannelState::connecting;
    case m1::DataChannelState::Open:
      return WebRtcChannelState::open;
    case m1::DataChannelState::Closing:
      return WebRtcChannelState::closing;
    case m1::DataChannelState::Closed:
      return WebRtcChannelState::closed;
  }
  return WebRtcChannelState::closed;
}

}  // namespace

// ---- data channel -------------------------------------------------------------------------------

class WebRtcDataChannel::Relay final : public m1::DataChannelObserver {
 public:
  Relay(WebRtcDataChannel& owner, std::shared_ptr<bool> alive) : owner_(owner), alive_(std::move(alive)) {}
  void on_state_change() override {
    auto handler = handlers.state;
    if (*alive_ && handler) handler(owner_.state());
  }
  void on_message(const uint8_t* data, size_t size, bool binary) override {
    auto handler = handlers.message;
    if (*alive_ && handler) handler(data, size, binary);
  }
  void on_buffered_amount_low() override {
    auto handler = handlers.bufferedAmountLow;
    if (*alive_ && handler) handler();
  }
  Handlers handlers;

 private:
  WebRtcDataChannel& owner_;
  std::shared_ptr<bool> alive_;
};

WebRtcDataChannel::WebRtcDataChannel(std::shared_ptr<m1::DataChannel> channel, std::shared_ptr<bool> alive)
    : channel_(std::move(channel)), relay_(std::make_unique<Relay>(*this, std::move(alive))) {
  channel_->set_observer(relay_.get());
}

WebRtcDataChannel::~WebRtcDataChannel() { channel_->set_observer(nullptr); }

QString WebRtcDataChannel::label() const { return QString::fromStdString(channel_->label()); }
WebRtcChannelState WebRtcDataChannel::state() const { return channelState(channel_->state()); }

bool WebRtcDataChannel::sendText(const std::string& text) {
  return channel_->send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

bool WebRtcDataChannel::sendBinary(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t offset,
                                   std::size_t size) {
  if (!bytes || offset > bytes->size() || size > bytes->size() - offset) return false;
  const std::uint8_t* data = bytes->data() + offset;
  return channel_->send_view(data, size, std::move(bytes));
}

std::int64_t WebRtcDataChannel::bufferedAmount() const {
  return static_cast<std::int64_t>(channel_->buffered_amount());
}
void WebRtcDataChannel::setBufferedAmountLowThreshold(std::int64_t bytes) {
  channel_->set_buffered_amount_low_threshold(static_cast<uint64_t>(std::max<std::int64_t>(0, bytes)));
}
void WebRtcDataChannel::setHandlers(Handlers handlers) { relay_->handlers = std::move(handlers); }
void WebRtcDataChannel::close() { channel_->close(); }

// ---- peer connection ----------------------------------------------------------------------------

struct WebRtcPeerConnection::Shared final : m1::PeerTransportObserver, std::enable_shared_from_this<Shared> {
  struct Step {
    Completer<> done;
    std::optional<m1::SessionDescription> description;
    std::string error;
  };

  std::shared_ptr<UiRunner> runner = std::make_shared<UiRunner>();
  std::unique_ptr<m1::IPeerTransport> transport;
  Handlers handlers;
  // Cleared at close: channels of this connection then report nothing either.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::vector<std::shared_ptr<Step>> steps;

  std::shared_ptr<Step> begin() {
    if (!*alive || !transport) throw WebRtcFailure("P2P 连接已关闭");
    auto step = std::make_shared<Step>();
    steps.push_back(step);
    return step;
  }
  void finish(const std::shared_ptr<Step>& step, std::optional<m1::SessionDescription> description,
              const m1::TransportError& error) {
    std::erase(steps, step);
    step->description = std::move(description);
    if (error) step->error = error.message.empty() ? std::string("WebRTC 操作失败") : error.message;
    step->done.complete();
  }
  void failSteps() {
    auto failing = std::move(steps);
    steps.clear();
    for (auto& step : failing) {
      step->error = "P2P 连接已关闭";
      step->done.complete();
    }
  }

  void on_connection_change(m1::PeerConnectionState state) override {
    auto keep = shared_from_this();
    auto handler = handlers.iceState;
    if (*alive && handler) handler(webRtcIceState(state));
  }
  void on_ice_candidate(const m1::IceCandidate& candidate) override {
    auto keep = shared_from_this();
    auto handler = handlers.localCandidate;
    if (!*alive || !handler) return;
    handler(WebRtcCandidate{QString::fromStdString(candidate.candidate), QString::fromStdString(candidate.sdp_mid),
                            candidate.sdp_mline_index});
  }
  void on_data_channel(std::shared_ptr<m1::DataChannel> channel) override {
    auto keep = shared_from_this();
    if (!channel) return;
    std::shared_ptr<WebRtcDataChannel> wrapped(new WebRtcDataChannel(std::move(channel), alive));
    auto handler = handlers.dataChannel;
    if (*alive && handler) {
      handler(std::move(wrapped));
    } else {
      wrapped->close();
    }
  }

  // Stops notifications and takes the stack's connection out, to be closed wherever the caller likes.
  std::unique_ptr<m1::IPeerTransport> detach() {
    *alive = false;
    runner->kill();
    handlers = {};
    failSteps();
    return std::move(transport);
  }
};

WebRtcPeerConnection::WebRtcPeerConnection(std::shared_ptr<Shared> shared, WebRtcPeerOptions options)
    : shared_(std::move(shared)), options_(options) {}

std::unique_ptr<WebRtcPeerConnection> WebRtcPeerConnection::create(const WebRtcPeerConfig& config,
                                                                   WebRtcPeerOptions options) {
  auto* factory = transportFactory();
  if (!factory) return nullptr;
  auto shared = std::make_shared<Shared>();
  m1::TransportOptions transportOptions;
  transportOptions.config = webRtcTransportConfig(config.iceServers, config.transportPolicy);
  if (options.loopbackOnly) {
    transportOptions.local_addresses = {"127.0.0.1"};
    transportOptions.loopback_candidates = true;
  }
  shared->transport = factory->create(transportOptions, *shared, *shared->runner);
  if (!shared->transport) return nullptr;
  return std::unique_ptr<WebRtcPeerConnection>(new WebRtcPeerConnection(std::move(shared), options));
}

WebRtcPeerConnection::~WebRtcPeerConnection() {
  if (auto transport = shared_->detach()) transport->close();
}

void WebRtcPeerConnection::setHandlers(Handlers handlers) {
  if (*shared_->alive) shared_->handlers = std::move(handlers);
}

bool WebRtcPeerConnection::closed() const { return !shared_->transport; }

QCoro::Task<void> WebRtcPeerConnection::setRemoteDescription(QString sdp, bool offer) {
  auto shared = shared_;
  auto step = shared->begin();
  std::weak_ptr<Shared> weak = shared;
  m1::SessionDescription description{offer ? m1::SdpType::Offer : m1::SdpType::Answer, sdp.toStdString()};
  shared->transport->set_remote_description(description, [weak, step](m1::TransportError error) {
    if (auto s = weak.lock()) s->finish(step, std::nullopt, error);
  });
  co_await step->done;
  if (!step->error.empty()) throw WebRtcFailure(step->error);
}

QCoro::Task<void> WebRtcPeerConnection::setLocalDescription(QString sdp, bool offer) {
  auto shared = shared_;
  auto step = shared->begin();
  std::weak_ptr<Shared> weak = shared;
  m1::SessionDescription description{offer ? m1::SdpType::Offer : m1::SdpType::Answer, sdp.toStdString()};
  shared->transport->set_local_description(description, [weak, step](m1::TransportError error) {
    if (auto s = weak.lock()) s->finish(step, std::nullopt, error);
  });
  co_await step->done;
  if (!step->error.empty()) throw WebRtcFailure(step->error);
}

namespace {

QCoro::Task<QString> describe(std::shared_ptr<WebRtcPeerConnection::Shared> shared, bool offer) {
  auto step = shared->begin();
  std::weak_ptr<WebRtcPeerConnection::Shared> weak = shared;
  auto done = [weak, step](std::optional<m1::SessionDescription> d, m1::TransportError error) {
    if (auto s = weak.lock()) s->finish(step, std::move(d), error);
  };
  if (offer) {
    shared->transport->create_offer(false, done);
  } else {
    shared->transport->create_answer(done);
  }
  co_await step->done;
  if (!step->error.empty()) throw WebRtcFailure(step->error);
  if (!step->description) throw WebRtcFailure("WebRTC 未生成会话描述");
  QString sdp = QString::fromStdString(step->description->sdp);
  co_return sdp;
}

}  // namespace

QCoro::Task<QString> WebRtcPeerConnection::createAnswer() {
  auto shared = shared_;
  QString sdp = co_await describe(shared, false);
  co_return sdp;
}

QCoro::Task<QString> WebRtcPeerConnection::createOffer() {
  auto shared = shared_;
  QString sdp = co_await describe(shared, true);
  co_return sdp;
}

bool WebRtcPeerConnection::addIceCandidate(const WebRtcCandidate& candidate) {
  if (!shared_->transport || !*shared_->alive) return false;
  if (!options_.loopbackOnly && isLoopbackCandidate(candidate.candidate)) return false;
  m1::IceCandidate c;
  c.candidate = candidate.candidate.toStdString();
  c.sdp_mid = candidate.sdpMid.toStdString();
  c.sdp_mline_index = candidate.sdpMLineIndex;
  return !shared_->transport->add_ice_candidate(c);
}

std::shared_ptr<WebRtcDataChannel> WebRtcPeerConnection::createDataChannel(const QString& label, bool ordered) {
  if (!shared_->transport || !*shared_->alive) return nullptr;
  m1::DataChannelInit init;
  init.ordered = ordered;
  auto channel = shared_->transport->create_data_channel(label.toStdString(), init);
  if (!channel) return nullptr;
  return std::shared_ptr<WebRtcDataChannel>(new WebRtcDataChannel(std::move(channel), shared_->alive));
}

QCoro::Task<void> WebRtcPeerConnection::close() {
  auto shared = shared_;
  std::shared_ptr<m1::IPeerTransport> transport = shared->detach();
  if (!transport) co_return;
  // Tearing the pipeline down blocks: it runs on the pool, and this waits for it a bounded time.
  Completer<> finished;
  auto work = [transport, shared]() mutable {
    transport->close();
    transport.reset();
  };
  transport.reset();
  detach([](QCoro::Task<void> closing, Completer<> done) -> QCoro::Task<void> {
    try {
      co_await closing;
    } catch (...) {
    }
    done.complete();
  }(offUiThread(std::move(work)), finished));
  auto timer = Clock::instance().createTimer([finished]() mutable { finished.complete(); });
  timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseBound), false);
  co_await finished;
  timer->stop();
}

QCoro::Task<void> waitForChannelEnd(std::shared_ptr<WebRtcDataChannel> channel, bool closingCounts,
                                    std::chrono::milliseconds limit, Clock& clock) {
  auto reached = [closingCounts](WebRtcChannelState state) {
    return state == WebRtcChannelState::closed || (closingCounts && state == WebRtcChannelState::closing);
  };
  Completer<> ended;
  WebRtcDataChannel::Handlers handlers;
  handlers.state = [ended, reached](WebRtcChannelState state) mutable {
    if (reached(state)) ended.complete();
  };
  // Listening first, then looking: a change between the two is not missed.
  channel->setHandlers(std::move(handlers));
  if (!reached(channel->state())) {
    auto timer = clock.createTimer([ended]() mutable { ended.complete(); });
    timer->start(limit, false);
    co_await ended;
  }
  channel->setHandlers({});
}

}  // namespace velmora

#include "webrtc_peer.moc"
