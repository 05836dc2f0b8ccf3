#include "zandrel/shared/host_request_queue.h"

namespace zandrel {

namespace host_detail {

struct SignalState {
  std::mutex m;
  bool set = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Completion<std::error_code>> waiters;
};

// One reply at most; the waiter learns of the reply, of the sender going unsent, or neither yet.
struct ReplyState {
  std::mutex m;
  std::optional<HostReply> reply;
  bool sender_gone = false;
  bool receiver_gone = false;
  uint64_t wait_id = 0;
  uint64_t next_id = 1;
  Completion<std::error_code, std::optional<HostReply>> waiter;

  struct Due {
    Completion<std::error_code, std::optional<HostReply>> done;
    std::optional<HostReply> reply;
  };
  // Under m: the waiter with what it is owed, when it is owed something.
  Due due() {
    if (!waiter || (!reply && !sender_gone)) return {};
    wait_id = 0;
    return {std::exchange(waiter, {}), std::exchange(reply, std::nullopt)};
  }
};

}  // namespace host_detail

using host_detail::ReplyState;
using host_detail::SignalState;

OneWaySignal::OneWaySignal() : s_(std::make_shared<SignalState>()) {}

void OneWaySignal::set() const {
  std::map<uint64_t, host_detail::Completion<std::error_code>> woken;
  {
    std::lock_guard lock(s_->m);
    if (s_->set) return;
    s_->set = true;
    woken.swap(s_->waiters);
  }
  for (auto& [id, done] : woken) done({});
}

bool OneWaySignal::is_set() const {
  std::lock_guard lock(s_->m);
  return s_->set;
}

void OneWaySignal::start_wait(const std::shared_ptr<SignalState>& s, asio::cancellation_slot slot,
                              host_detail::Completion<std::error_code> done) {
  uint64_t id = 0;
  {
    std::lock_guard lock(s->m);
    if (!s->set) {
      id = s->next_id++;
      s->waiters.emplace(id, std::move(done));
    }
  }
  if (id == 0) {
    done({});
    return;
  }
  if (!slot.is_connected()) return;
  std::weak_ptr<SignalState> weak = s;
  slot.assign([weak, id](asio::cancellation_type) {
    auto state = weak.lock();
    if (!state) return;
    host_detail::Completion<std::error_code> left;
    {
      std::lock_guard lock(state->m);
      auto it = state->waiters.find(id);
      if (it == state->waiters.end()) return;
      left = std::move(it->second);
      state->waiters.erase(it);
    }
    left(asio::error::operation_aborted);
  });
}

HostReplySender& HostReplySender::operator=(HostReplySender&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool HostReplySender::send(HostReply reply) {
  if (!s_) return false;
  auto s = std::move(s_);
  ReplyState::Due woken;
  {
    std::lock_guard lock(s->m);
    s->sender_gone = true;
    if (s->receiver_gone) return false;  // the body goes with `reply`, outside the lock
    s->reply.emplace(std::move(reply));
    woken = s->due();
  }
  if (woken.done) woken.done({}, std::move(woken.reply));
  return true;
}

void HostReplySender::reset() {
  if (!s_) return;
  auto s = std::move(s_);
  ReplyState::Due woken;
  {
    std::lock_guard lock(s->m);
    s->sender_gone = true;
    woken = s->due();
  }
  if (woken.done) woken.done({}, std::move(woken.reply));
}

HostReplyWait& HostReplyWait::operator=(HostReplyWait&& o) noexcept {
  if (this != &o) {
    finish();
    end_ = std::move(o.end_);
    s_ = std::move(o.s_);
  }
  return *this;
}

void HostReplyWait::finish() {
  if (!s_) return;
  auto s = std::move(s_);
  std::optional<HostReply> dropped;
  host_detail::Completion<std::error_code, std::optional<HostReply>> waiter;
  {
    std::lock_guard lock(s->m);
    s->receiver_gone = true;
    dropped.swap(s->reply);
    waiter = std::exchange(s->waiter, {});
    s->wait_id = 0;
  }
  end_.set();
  if (waiter) waiter(asio::error::operation_aborted, std::nullopt);
}

void HostReplyWait::start_reply_wait(const std::shared_ptr<ReplyState>& s, asio::cancellation_slot slot,
                                     host_detail::Completion<std::error_code, std::optional<HostReply>> done) {
  if (!s) {
    done(asio::error::operation_aborted, std::nullopt);
    return;
  }
  uint64_t id = 0;
  std::optional<HostReply> reply;
  bool answered = false;
  {
    std::lock_guard lock(s->m);
    if (s->reply || s->sender_gone) {
      answered = true;
      reply = std::exchange(s->reply, std::nullopt);
    } else {
      id = s->next_id++;
      s->wait_id = id;
      s->waiter = std::move(done);
    }
  }
  if (answered) {
    done({}, std::move(reply));
    return;
  }
  if (!slot.is_connected()) return;
  std::weak_ptr<ReplyState> weak = s;
  slot.assign([weak, id](asio::cancellation_type) {
    auto state = weak.lock();
    if (!state) return;
    host_detail::Completion<std::error_code, std::optional<HostReply>> left;
    {
      std::lock_guard lock(state->m);
      if (state->wait_id != id) return;
      state->wait_id = 0;
      left = std::exchange(state->waiter, {});
    }
    left(asio::error::operation_aborted, std::nullopt);
  });
}

std::pair<HostReplySender, HostReplyWait> make_host_reply_channel(const OneWaySignal& end) {
  auto s = std::make_shared<ReplyState>();
  return {HostReplySender(s), HostReplyWait(end, s)};
}

}  // namespace zandrel
