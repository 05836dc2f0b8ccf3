#include "probe_impl.h"

#include <asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <stdexcept>

#include "zandrel/player/custom_source.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::probe {
namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_pending{0};

IoRuntime& runtime() {
  auto r = shared_io_runtime();
  if (auto* rt = std::get_if<IoRuntime*>(&r)) return **rt;
  throw std::runtime_error(std::get<std::string>(r));
}

// Runs `fn` on a blocking-job thread of the shared runtime and waits for it.
ProbeRead on_library_thread(std::function<void(ProbeRead&)> fn) {
  auto done = std::make_shared<std::promise<ProbeRead>>();
  auto result = done->get_future();
  runtime().spawn_blocking([fn = std::move(fn), done] {
    ProbeRead r;
    r.thread_name = current_thread_name();
    try {
      fn(r);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    done->set_value(std::move(r));
  });
  return result.get();
}

}  // namespace

Probe::Probe(std::string label) : label_(std::move(label)) { ++g_live; }
Probe::~Probe() { --g_live; }
ffi::Ref<Probe> Probe::ctor_new(std::string label) { return ffi::Ref<Probe>::make(std::move(label)); }

int32_t Probe::outcome(int32_t kind) {
  switch (kind) {
    case 0:
      return 7;
    case 1:
      throw ProbeError{ProbeError::Refused{"refused by " + label_}};
    case 2:
      throw std::runtime_error("probe fault");
    case 3:
      throw 42;  // a fault without text
    default:
      return kind;
  }
}

std::string Probe::sibling(ffi::Ref<Probe> other, ProbeRecord value) { return other->label() + ":" + value.name; }

std::string Probe::listen(ffi::Ref<player::PlayerListener>, std::string note) { return label_ + ":" + note; }

void Probe::delayed(uint32_t value, uint32_t delay_ms, ffi::Promise<uint32_t> p) {
  auto timer = std::make_shared<asio::steady_timer>(runtime().context(), std::chrono::milliseconds(delay_ms));
  timer->async_wait([timer, value, p](const std::error_code&) mutable { p.resolve(value); });
}

void Probe::pending(ffi::Promise<std::string> p) {
  // Waits until the host abandons the future; the timer's clean-up then drops the promise.
  ++g_pending;
  auto timer = std::make_shared<asio::steady_timer>(runtime().context(), std::chrono::hours(24));
  auto ex = timer->get_executor();
  p.on_abandon([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  timer->async_wait([timer, p](const std::error_code& ec) mutable {
    --g_pending;
    if (!ec) p.resolve(std::string("timer fired"));
  });
}

void Probe::delayed_outcome(int32_t kind, std::string note, ffi::Promise<std::string, ProbeError> p) {
  asio::post(runtime().context(), [kind, note, p]() mutable {
    if (kind == 0)
      p.resolve(note);
    else if (kind == 1)
      p.reject(ProbeError{ProbeError::Busy{5}});
    else
      p.fail("probe fault " + note);
  });
}

namespace {

// The host's source as the block cache in front of it reads it: through the adapter alone, so
// the probe sees the reading rules of the wrapper and not the cache's blocks and read-ahead.
SharedSource host_source(ffi::Ref<player::CustomDataSource> s) {
  return std::make_shared<CustomSourceAdapter>(std::make_shared<player::HostCustomSource>(std::move(s)), CancelToken());
}

ProbeRead read_once(ByteSource& s, uint64_t offset, uint32_t len) {
  ProbeRead r;
  r.thread_name = current_thread_name();
  r.data.resize(len);
  auto n = s.read_at(offset, r.data.data(), r.data.size());
  if (n.ok()) {
    r.data.resize(n.value());
  } else {
    r.data.clear();
    r.error = source_error_text(n.error());
  }
  return r;
}

}  // namespace

ProbeReader::ProbeReader(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len)
    : source_(host_source(std::move(s))), offset_(offset), len_(len) {
  auto done = std::make_shared<std::promise<ProbeRead>>();
  pending_ = done->get_future();
  runtime().spawn_blocking([src = source_, offset, len, done]() mutable {
    ProbeRead r = read_once(*src, offset, len);
    src.reset();  // the host's free must not wait for this job's clean-up
    done->set_value(std::move(r));
  });
}

ffi::Ref<ProbeReader> ProbeReader::ctor_start(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len) {
  return ffi::Ref<ProbeReader>::make(std::move(s), offset, len);
}

void ProbeReader::cancel() { source_->cancel(); }
ProbeRead ProbeReader::finish() { return pending_.get(); }
ProbeRead ProbeReader::read_again() { return read_once(*source_, offset_, len_); }

uint64_t probe_live_count() { return g_live.load(); }
uint64_t probe_pending_count() { return g_pending.load(); }

ffi::Ref<player::PlayerListener> probe_wrap_listener(ffi::Ref<player::PlayerListener> l) { return l; }
ffi::Ref<player::CustomDataSource> probe_wrap_source(ffi::Ref<player::CustomDataSource> s) { return s; }

ProbeRead probe_notify(ffi::Ref<player::PlayerListener> l, player::PlayerEvent event, int64_t position_ms) {
  return on_library_thread([&](ProbeRead&) {
    l->on_event(event);
    l->on_position(position_ms);
  });
}

ProbeRead probe_custom_read(ffi::Ref<player::CustomDataSource> s, uint64_t offset, uint32_t len) {
  auto source = host_source(std::move(s));
  return on_library_thread([&](ProbeRead& r) {
    r.data.resize(len);
    auto n = source->read_at(offset, r.data.data(), r.data.size());
    if (n.ok()) {
      r.data.resize(n.value());
    } else {
      r.data.clear();
      r.error = source_error_text(n.error());
    }
  });
}

ProbeRead probe_refresh(ffi::Ref<player::UrlRefreshProvider> p, std::string cache_key) {
  return on_library_thread([&](ProbeRead& r) {
    auto m = p->refresh_url(cache_key, "https://example.invalid/expired", "HTTP 403");
    r.data = ffi::encode(m);
  });
}

ProbeRead probe_maybe_refresh(std::optional<ffi::Ref<player::UrlRefreshProvider>> p, std::string cache_key) {
  if (!p) {
    ProbeRead r;
    r.error = "no provider";
    return r;
  }
  return probe_refresh(std::move(*p), std::move(cache_key));
}

std::string probe_label_of(ffi::Ref<Probe> probe) { return probe->label(); }

namespace {
std::atomic<uint64_t> g_tickets{0};
}  // namespace

ProbeTicket::ProbeTicket(uint64_t id) : id_(id) { ++g_tickets; }
ProbeTicket::~ProbeTicket() { --g_tickets; }

// A waiting future: `give` hands it a ticket, `close` ends it without one.
struct ProbeQueueWaiter {
  std::function<void(ffi::Ref<ProbeTicket>)> give;
  std::function<void()> close;
};

struct ProbeQueue::State {
  std::mutex m;
  std::deque<ffi::Ref<ProbeTicket>> tickets;
  std::deque<ProbeQueueWaiter> waiters;
  uint64_t given_back = 0;

  // To the next waiter, else to the tail (or the head, for a ticket that comes back).
  void offer(ffi::Ref<ProbeTicket> t, bool head) {
    std::unique_lock lock(m);
    if (waiters.empty()) {
      if (head)
        tickets.push_front(std::move(t));
      else
        tickets.push_back(std::move(t));
      return;
    }
    auto w = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();  // the promise may give the ticket straight back
    w.give(std::move(t));
  }
  void put_back(ffi::Ref<ProbeTicket> t) {
    {
      std::lock_guard lock(m);
      ++given_back;
    }
    offer(std::move(t), true);
  }
};

namespace {

// Resolves the promise with the ticket; what the host does not take comes back to the queue.
template <class R>
void hand(const std::weak_ptr<ProbeQueue::State>& state, ffi::Promise<R> p, ffi::Ref<ProbeTicket> t) {
  p.on_unsettled([state](R v) {
    ffi::Ref<ProbeTicket> back;
    if constexpr (std::is_same_v<R, ffi::Ref<ProbeTicket>>) {
      back = std::move(v);
    } else if (v) {
      back = std::move(*v);
    }
    auto s = state.lock();
    if (s && back) s->put_back(std::move(back));
  });
  p.resolve(std::move(t));
}

template <class R>
void wait_for_ticket(const std::shared_ptr<ProbeQueue::State>& s, ffi::Promise<R> p, std::function<void()> close) {
  std::weak_ptr<ProbeQueue::State> weak = s;
  std::unique_lock lock(s->m);
  if (s->tickets.empty()) {
    s->waiters.push_back({[weak, p](ffi::Ref<ProbeTicket> t) { hand(weak, p, std::move(t)); }, std::move(close)});
    return;
  }
  auto t = std::move(s->tickets.front());
  s->tickets.pop_front();
  lock.unlock();
  hand(weak, std::move(p), std::move(t));
}

}  // namespace

ProbeQueue::ProbeQueue() : state_(std::make_shared<State>()) {}

ProbeQueue::~ProbeQueue() {
  std::deque<ProbeQueueWaiter> waiters;
  {
    std::lock_guard lock(state_->m);
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w.close();
}

ffi::Ref<ProbeQueue> ProbeQueue::ctor_new() { return ffi::Ref<ProbeQueue>::make(); }

void ProbeQueue::push(uint64_t id) { state_->offer(ffi::Ref<ProbeTicket>::make(id), false); }

void ProbeQueue::next(ffi::Promise<std::optional<ffi::Ref<ProbeTicket>>> p) {
  wait_for_ticket(state_, p, [p]() mutable { p.resolve(std::nullopt); });
}

void ProbeQueue::take(ffi::Promise<ffi::Ref<ProbeTicket>> p) {
  wait_for_ticket(state_, p, [p]() mutable { p.fail("queue closed"); });
}

std::vector<uint64_t> ProbeQueue::ids() {
  std::lock_guard lock(state_->m);
  std::vector<uint64_t> out;
  for (const auto& t : state_->tickets) out.push_back(t->id());
  return out;
}

uint64_t ProbeQueue::given_back() {
  std::lock_guard lock(state_->m);
  return state_->given_back;
}

uint64_t probe_ticket_live_count() { return g_tickets.load(); }
ffi::Ref<ProbeTicket> probe_ticket(uint64_t id) { return ffi::Ref<ProbeTicket>::make(id); }

ProbeParcel probe_parcel(ffi::Ref<ProbeTicket> ticket, std::optional<ffi::Ref<ProbeTicket>> spare, std::string note) {
  return ProbeParcel{std::move(ticket), std::move(spare), std::move(note)};
}

std::vector<ProbeParcel> probe_parcels(std::vector<uint64_t> ids) {
  std::vector<ProbeParcel> out;
  for (uint64_t id : ids) out.push_back(ProbeParcel{ffi::Ref<ProbeTicket>::make(id), std::nullopt, ""});
  return out;
}

std::vector<uint64_t> probe_parcel_ids(std::vector<ProbeParcel> parcels) {
  std::vector<uint64_t> out;
  for (const auto& p : parcels) {
    out.push_back(p.ticket->id());
    out.push_back(p.spare ? (*p.spare)->id() : 0);
  }
  return out;
}

uint64_t probe_maybe_ticket(std::optional<ffi::Ref<ProbeTicket>> ticket) { return ticket ? (*ticket)->id() : 0; }

ProbeSlip probe_slip(ProbeSlip slip) { return slip; }

uint64_t probe_lift(ffi::Bytes data, std::optional<std::string>, ProbeMode) { return data.size(); }

}  // namespace zandrel::probe
