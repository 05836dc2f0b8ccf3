#pragma once
// Bounded multi-producer multi-consumer channels. A channel is disconnected for receivers
// when every sender is gone, and for senders when every receiver is gone. `select` waits on
// several receivers at once. A wake cuts the timed sends short, so that a sender whose reason
// to send may have gone (a newer seek) looks again without waiting out its time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zandrel {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

inline std::string send_error_text(SendError e) {
  return e == SendError::Full ? "sending on a full channel" : "sending on a disconnected channel";
}
inline std::string recv_error_text(RecvError e) {
  switch (e) {
    case RecvError::Empty:
      return "receiving on an empty channel";
    case RecvError::Timeout:
      return "timed out waiting on channel";
    case RecvError::Disconnected:
      break;
  }
  return "receiving on a closed channel";
}

namespace detail {

// Woken by every channel a select waits on.
struct Waker {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  void wake() {
    std::lock_guard lock(m);
    signalled = true;
    cv.notify_all();
  }
};

class ChannelCore {
 public:
  virtual ~ChannelCore() = default;
  // Ready: a message is waiting or no sender is left.
  virtual bool ready_to_receive() = 0;
  virtual void wake_senders() = 0;
  virtual uint64_t send_wakes() = 0;
  void watch(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(m_);
    watchers_.insert(w);
  }
  void unwatch(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(m_);
    watchers_.erase(w);
  }

 protected:
  void notify_watchers_locked() {
    for (auto& w : watchers_) w->wake();
  }
  std::mutex m_;
  std::set<std::shared_ptr<Waker>> watchers_;
};

template <class T>
class Channel final : public ChannelCore {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<SendError> try_send(T& v) {
    std::lock_guard lock(m_);
    if (receivers_ == 0) return SendError::Disconnected;
    if (q_.size() >= capacity_) return SendError::Full;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    notify_watchers_locked();
    return std::nullopt;
  }
  std::optional<SendError> send(T& v) {
    std::unique_lock lock(m_);
    send_cv_.wait(lock, [&] { return receivers_ == 0 || q_.size() < capacity_; });
    if (receivers_ == 0) return SendError::Disconnected;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    notify_watchers_locked();
    return std::nullopt;
  }
  // Waits for room until the deadline; Full when it passes first.
  template <class Deadline>
  std::optional<SendError> send_until(T& v, const Deadline& deadline) {
    std::unique_lock lock(m_);
    return send_until_locked(lock, v, deadline, wakes_);
  }
  // As send_until, and Full as well once a wake after `wakes_seen` was counted; room wins.
  template <class Deadline>
  std::optional<SendError> send_until(T& v, const Deadline& deadline, uint64_t wakes_seen) {
    std::unique_lock lock(m_);
    return send_until_locked(lock, v, deadline, wakes_seen);
  }
  void wake_senders() override {
    std::lock_guard lock(m_);
    ++wakes_;
    send_cv_.notify_all();
  }
  uint64_t send_wakes() override {
    std::lock_guard lock(m_);
    return wakes_;
  }
  template <class Deadline>
  std::optional<T> recv_until(const std::optional<Deadline>& deadline, RecvError& err, bool wait) {
    std::unique_lock lock(m_);
    auto ready = [&] { return !q_.empty() || senders_ == 0; };
    if (wait) {
      if (deadline) {
        if (!recv_cv_.wait_until(lock, *deadline, ready)) {
          err = RecvError::Timeout;
          return std::nullopt;
        }
      } else {
        recv_cv_.wait(lock, ready);
      }
    }
    if (!q_.empty()) {
      T v = std::move(q_.front());
      q_.pop_front();
      send_cv_.notify_one();
      return v;
    }
    err = senders_ == 0 ? RecvError::Disconnected : RecvError::Empty;
    return std::nullopt;
  }
  bool ready_to_receive() override {
    std::lock_guard lock(m_);
    return !q_.empty() || senders_ == 0;
  }
  size_t size() {
    std::lock_guard lock(m_);
    return q_.size();
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    if (--senders_ == 0) {
      recv_cv_.notify_all();
      notify_watchers_locked();
    }
  }
  void add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_);
      if (--receivers_ == 0) {
        dropped.swap(q_);  // undelivered messages go away with the last receiver
        send_cv_.notify_all();
      }
    }
  }

 private:
  template <class Deadline>
  std::optional<SendError> send_until_locked(std::unique_lock<std::mutex>& lock, T& v, const Deadline& deadline,
                                             uint64_t wakes_seen) {
    const auto room = [&] { return receivers_ == 0 || q_.size() < capacity_; };
    if (!send_cv_.wait_until(lock, deadline, [&] { return room() || wakes_ != wakes_seen; }) || !room())
      return SendError::Full;
    if (receivers_ == 0) return SendError::Disconnected;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    notify_watchers_locked();
    return std::nullopt;
  }

  size_t capacity_;
  std::deque<T> q_;
  uint64_t wakes_ = 0;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
};

}  // namespace detail

// Wakes a channel's timed senders without holding its sending side open.
class SendWaker {
 public:
  SendWaker() = default;
  explicit SendWaker(std::weak_ptr<detail::ChannelCore> c) : c_(std::move(c)) {}
  void wake() const {
    if (auto c = c_.lock()) c->wake_senders();
  }

 private:
  std::weak_ptr<detail::ChannelCore> c_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Channel<T>> c) : c_(std::move(c)) { c_->add_sender(); }
  Sender(const Sender& o) : c_(o.c_) {
    if (c_) c_->add_sender();
  }
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (c_) c_->drop_sender();
    c_.reset();
  }

  // Without waiting; on failure the value stays with the caller.
  std::optional<SendError> try_send(T& v) const { return c_->try_send(v); }
  std::optional<SendError> try_send(T&& v) const { return c_->try_send(v); }
  // Waits for room; fails only when every receiver is gone.
  std::optional<SendError> send(T v) const { return c_->send(v); }
  // Waits for room at most `timeout`; on failure the value stays with the caller.
  template <class Rep, class Period>
  std::optional<SendError> send_for(T& v, std::chrono::duration<Rep, Period> timeout) const {
    return c_->send_until(v, std::chrono::steady_clock::now() + timeout);
  }
  // As above, and refused (Full) at once or as soon as a wake follows `wakes_seen`: read the
  // count before deciding to send, so that a wake made after the decision is not missed.
  template <class Rep, class Period>
  std::optional<SendError> send_for(T& v, std::chrono::duration<Rep, Period> timeout, uint64_t wakes_seen) const {
    return c_->send_until(v, std::chrono::steady_clock::now() + timeout, wakes_seen);
  }
  // Ends every timed send waiting for room (of any sender of this channel) with Full.
  void wake_senders() const { c_->wake_senders(); }
  uint64_t wakes() const { return c_->send_wakes(); }
  SendWaker waker() const { return SendWaker(c_); }

 private:
  std::shared_ptr<detail::Channel<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> c) : c_(std::move(c)) { c_->add_receiver(); }
  Receiver(const Receiver& o) : c_(o.c_) {
    if (c_) c_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : c_(std::move(o.c_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (c_) c_->drop_receiver();
    c_.reset();
  }

  using Clock = std::chrono::steady_clock;
  std::optional<T> try_recv(RecvError* err = nullptr) const {
    RecvError e{};
    auto v = c_->recv_until(std::optional<Clock::time_point>{}, e, false);
    if (err) *err = e;
    return v;
  }
  std::optional<T> recv(RecvError* err = nullptr) const {
    RecvError e{};
    auto v = c_->recv_until(std::optional<Clock::time_point>{}, e, true);
    if (err) *err = e;
    return v;
  }
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout, RecvError* err = nullptr) const {
    RecvError e{};
    auto v = c_->recv_until(std::optional<Clock::time_point>{Clock::now() + timeout}, e, true);
    if (err) *err = e;
    return v;
  }
  detail::ChannelCore* core() const { return c_.get(); }

 private:
  std::shared_ptr<detail::Channel<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto c = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

// Never full: every send succeeds at once while a receiver is left.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return bounded_channel<T>(std::numeric_limits<size_t>::max());
}

// Waits until one of the channels has a message or has lost all its senders; returns its
// index, or nothing when the time-out passes first.
std::optional<size_t> select_ready(const std::vector<detail::ChannelCore*>& channels,
                                   std::optional<std::chrono::nanoseconds> timeout);

template <class... R>
std::optional<size_t> select(std::optional<std::chrono::nanoseconds> timeout, const R&... receivers) {
  return select_ready({receivers.core()...}, timeout);
}

}  // namespace zandrel
