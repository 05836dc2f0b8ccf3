#include "channels/binary_messenger.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace velmora::channels {

struct InProcessMessenger::Shared {
  QPointer<QObject> context;
  std::unique_ptr<QObject> ownContext;
  bool closed = false;
  // Handlers by side: 0 = app, 1 = host.
  std::map<std::string, BinaryMessageHandler> handlers[2];

  void post(std::function<void()> work) {
    QObject* target = context ? context.data() : nullptr;
    if (!target) return;
    QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
  }
};

namespace {

// Guarantees exactly one answer: a reply dropped unanswered counts as "no handler".
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(std::optional<Bytes>)> deliver) : deliver_(std::move(deliver)) {}
  ~ReplyOnce() {
    if (deliver_) deliver_(std::nullopt);
  }
  void answer(std::optional<Bytes> bytes) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(bytes));
  }

 private:
  std::function<void(std::optional<Bytes>)> deliver_;
};

}  // namespace

class InProcessMessenger::Endpoint : public BinaryMessenger {
 public:
  Endpoint(std::weak_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::weak_ptr<Shared> weak = shared_;
    int peer = 1 - side_;
    // The reply also travels through the event loop, so no caller is re-entered.
    auto deliver = [weak, reply](std::optional<Bytes> bytes) {
      if (!reply) return;
      auto s = weak.lock();
      if (!s) return;
      s->post([reply, bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); });
    };
    shared->post([weak, peer, channel, message = std::move(message), deliver]() mutable {
      auto s = weak.lock();
      if (!s) return;
      auto once = std::make_shared<ReplyOnce>(deliver);
      if (s->closed) {
        once->answer(std::nullopt);
        return;
      }
      auto it = s->handlers[peer].find(channel);
      if (it == s->handlers[peer].end() || !it->second) {
        once->answer(std::nullopt);
        return;
      }
      // A copy: the handler may replace itself while running.
      BinaryMessageHandler handler = it->second;
      handler(message, [once](std::optional<Bytes> bytes) { once->answer(std::move(bytes)); });
    });
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    auto shared = shared_.lock();
    if (!shared) return;
    if (!handler || shared->closed) {
      shared->handlers[side_].erase(channel);
    } else {
      shared->handlers[side_][channel] = std::move(handler);
    }
  }

 private:
  std::weak_ptr<Shared> shared_;
  int side_;
};

InProcessMessenger::InProcessMessenger(QObject* context) : shared_(std::make_shared<Shared>()) {
  if (context) {
    shared_->context = context;
  } else {
    shared_->ownContext = std::make_unique<QObject>();
    shared_->context = shared_->ownContext.get();
  }
  app_ = std::make_unique<Endpoint>(shared_, 0);
  host_ = std::make_unique<Endpoint>(shared_, 1);
}

InProcessMessenger::~InProcessMessenger() { close(); }

BinaryMessenger& InProcessMessenger::appSide() { return *app_; }
BinaryMessenger& InProcessMessenger::hostSide() { return *host_; }

void InProcessMessenger::close() {
  shared_->closed = true;
  // Handlers may hold objects that refer back to their channels; drop them outside the map.
  std::map<std::string, BinaryMessageHandler> dropped[2];
  dropped[0].swap(shared_->handlers[0]);
  dropped[1].swap(shared_->handlers[1]);
}

}  // namespace velmora::channels
