// Objects inside values and values that the host never takes, through the exports of the
// dlopen-ed probe library: handles in records, optionals and lists carry one reference each way,
// and a queue's ticket whose future is cancelled or freed before completion goes back to it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding_host.h"
#include "zandrel/ffi/wire.h"

namespace {

using namespace binding_host;
using zandrel::ffi::Reader;
using zandrel::ffi::Writer;

uint64_t new_ticket(uint64_t id) {
  Status st;
  uint64_t h = probe().hostbind_probe_fn_func_probe_ticket(id, &st);
  EXPECT_EQ(st.code(), 0);
  return h;
}
uint64_t clone_ticket(uint64_t h) {
  Status st;
  return probe().hostbind_probe_fn_clone_probeticket(h, &st);
}
void free_ticket(uint64_t h) {
  Status st;
  probe().hostbind_probe_fn_free_probeticket(h, &st);
  EXPECT_EQ(st.code(), 0);
}
uint64_t ticket_id(uint64_t h) {
  Status st;
  return probe().hostbind_probe_fn_method_probeticket_id(clone_ticket(h), &st);
}
// The host's references, not counting the one the call itself holds.
uint64_t host_refs(uint64_t h) {
  Status st;
  return probe().hostbind_probe_fn_method_probeticket_refs(clone_ticket(h), &st) - 1;
}
uint64_t tickets_alive() {
  Status st;
  return probe().hostbind_probe_fn_func_probe_ticket_live_count(&st);
}

// A parcel as the host writes it: handle, optional handle, string.
struct Parcel {
  uint64_t ticket;
  std::optional<uint64_t> spare;
  std::string note;
};
void write_parcel(Writer& w, const Parcel& p) {
  w.u64(p.ticket);
  w.u8(p.spare ? 1 : 0);
  if (p.spare) w.u64(*p.spare);
  w.string(p.note);
}
Parcel read_parcel(Reader& r) {
  Parcel p;
  p.ticket = r.u64();
  if (r.tag()) p.spare = r.u64();
  p.note = r.string();
  return p;
}
Bytes parcel_list(const std::vector<Parcel>& parcels, const Bytes& extra = {}) {
  Writer w;
  w.length(parcels.size());
  for (const auto& p : parcels) write_parcel(w, p);
  Bytes b = w.take();
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}
std::vector<uint64_t> u64_list(HostbindBuffer b) { return zandrel::ffi::decode<std::vector<uint64_t>>(take(b)); }

TEST(BindingHandoffTest, ObjectsInsideValuesHandTheHostOneReferenceEach) {
  const uint64_t t = new_ticket(7), s = new_ticket(8);

  // A record with an object and a present optional object.
  Writer spare;
  spare.u8(1);
  spare.u64(clone_ticket(s));
  Status st;
  Bytes out = take(probe().hostbind_probe_fn_func_probe_parcel(clone_ticket(t), to_buf(spare.take()),
                                                               to_buf(std::string("n")), &st));
  ASSERT_EQ(st.code(), 0);
  Reader r(out);
  Parcel p = read_parcel(r);
  r.finish();
  EXPECT_EQ(p.ticket, t) << "a handle in a value is the object's own";
  EXPECT_EQ(p.spare, s);
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(host_refs(t), 2u) << "the record brought the host one reference";
  EXPECT_EQ(host_refs(s), 2u);
  free_ticket(p.ticket);
  free_ticket(*p.spare);

  // An absent optional object.
  out = take(probe().hostbind_probe_fn_func_probe_parcel(clone_ticket(t), to_buf(Bytes{0}), to_buf(Bytes{}), &st));
  Reader r2(out);
  p = read_parcel(r2);
  EXPECT_FALSE(p.spare.has_value());
  free_ticket(p.ticket);

  // A list of records, each with a new object.
  out = take(
      probe().hostbind_probe_fn_func_probe_parcels(to_buf(zandrel::ffi::encode(std::vector<uint64_t>{1, 2, 3})), &st));
  Reader r3(out);
  ASSERT_EQ(r3.length(), 3u);
  EXPECT_EQ(tickets_alive(), 5u);
  for (uint64_t id = 1; id <= 3; ++id) {
    Parcel q = read_parcel(r3);
    EXPECT_EQ(ticket_id(q.ticket), id);
    EXPECT_EQ(host_refs(q.ticket), 1u);
    free_ticket(q.ticket);
  }
  EXPECT_EQ(tickets_alive(), 2u);

  // An enum's fields, through a call that hands the value back.
  Writer held;
  held.i32(2);
  held.u64(clone_ticket(t));
  held.string("h");
  out = take(probe().hostbind_probe_fn_func_probe_slip(to_buf(held.take()), &st));
  Reader r4(out);
  EXPECT_EQ(r4.i32(), 2);
  EXPECT_EQ(r4.u64(), t);
  EXPECT_EQ(r4.string(), "h");
  r4.finish();
  EXPECT_EQ(host_refs(t), 2u);
  free_ticket(t);
  EXPECT_EQ(take(probe().hostbind_probe_fn_func_probe_slip(to_buf(Bytes{0, 0, 0, 1}), &st)), (Bytes{0, 0, 0, 1}));

  // Read from the host: each handle's reference is taken over.
  auto ids = u64_list(probe().hostbind_probe_fn_func_probe_parcel_ids(
      to_buf(parcel_list({{clone_ticket(t), clone_ticket(s), "a"}, {clone_ticket(s), std::nullopt, ""}})), &st));
  EXPECT_EQ(ids, (std::vector<uint64_t>{7, 8, 8, 0}));
  EXPECT_EQ(host_refs(t), 1u);
  EXPECT_EQ(host_refs(s), 1u);
  free_ticket(t);
  free_ticket(s);
  EXPECT_EQ(tickets_alive(), 0u);
}

// A value that cannot be read fails as its argument, and the handles read before the fault
// are released.
TEST(BindingHandoffTest, AValueWithObjectsThatCannotBeReadReleasesWhatItTookOver) {
  const uint64_t t = new_ticket(7);
  struct Case {
    const char* what;
    std::function<Bytes()> bytes;  // clones the handles it names
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"bytes left over",
       [&] {
         return parcel_list({{clone_ticket(t), clone_ticket(t), ""}}, {0, 0});
       },
       "junk data left in buffer after lifting (count: 2)"},
      {"null handle",
       [&] {
         return parcel_list({{0, std::nullopt, ""}});
       },
       "null handle"},
      {"null optional handle",
       [&] {
         return parcel_list({{clone_ticket(t), 0, ""}});
       },
       "null handle"},
      {"tag 2",
       [&] {
         Bytes b = parcel_list({{clone_ticket(t), std::nullopt, ""}});
         b[12] = 2;  // count 4, handle 8, then the tag
         return b;
       },
       "unexpected tag byte for Option"},
      {"handle cut short", [] { return Bytes{0, 0, 0, 1, 0, 0, 0}; }, "not enough bytes remaining in buffer (3 < 8)"},
      {"second parcel cut short",
       [&] {
         Bytes b = parcel_list({{clone_ticket(t), std::nullopt, "x"}, {clone_ticket(t), std::nullopt, ""}});
         b[3] = 3;  // a third parcel that is not there
         return b;
       },
       "not enough bytes remaining in buffer (0 < 8)"},
  };
  for (const auto& c : cases) {
    Status st;
    take(probe().hostbind_probe_fn_func_probe_parcel_ids(to_buf(c.bytes()), &st));
    ASSERT_EQ(st.code(), 2) << c.what;
    EXPECT_EQ(st.message(), "Failed to convert arg 'parcels': " + c.reason) << c.what;
    EXPECT_EQ(host_refs(t), 1u) << c.what;
  }
  // A top-level optional object.
  struct Maybe {
    Bytes bytes;
    uint64_t id;
    int code;
  };
  Writer present;
  present.u8(1);
  present.u64(clone_ticket(t));
  for (const auto& m :
       std::vector<Maybe>{{present.take(), 7, 0}, {Bytes{0}, 0, 0}, {Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2}}) {
    Status st;
    EXPECT_EQ(probe().hostbind_probe_fn_func_probe_maybe_ticket(to_buf(m.bytes), &st), m.id);
    EXPECT_EQ(st.code(), m.code);
  }
  EXPECT_EQ(host_refs(t), 1u);
  free_ticket(t);
  EXPECT_EQ(tickets_alive(), 0u);
}

// ---- values the host does not take ----

uint64_t new_queue() {
  Status st;
  uint64_t q = probe().hostbind_probe_fn_constructor_probequeue_new(&st);
  EXPECT_EQ(st.code(), 0);
  return q;
}
uint64_t clone_queue(uint64_t q) {
  Status st;
  return probe().hostbind_probe_fn_clone_probequeue(q, &st);
}
void free_queue(uint64_t q) {
  Status st;
  probe().hostbind_probe_fn_free_probequeue(q, &st);
}
void push(uint64_t q, uint64_t id) {
  Status st;
  probe().hostbind_probe_fn_method_probequeue_push(clone_queue(q), id, &st);
  EXPECT_EQ(st.code(), 0);
}
std::vector<uint64_t> queued(uint64_t q) {
  Status st;
  return u64_list(probe().hostbind_probe_fn_method_probequeue_ids(clone_queue(q), &st));
}
uint64_t given_back(uint64_t q) {
  Status st;
  return probe().hostbind_probe_fn_method_probequeue_given_back(clone_queue(q), &st);
}

// A ticket future of either result kind: `next` (an optional ticket in a buffer) or `take` (a
// ticket handle).
struct TicketFuture {
  const char* name;
  uint64_t (*start)(uint64_t queue);
  void (*poll)(uint64_t, HostbindFutureContinuation, uint64_t);
  void (*cancel)(uint64_t);
  void (*free)(uint64_t);
  // Completes: the ticket's handle when one came (0 for none).
  uint64_t (*complete)(uint64_t, HostbindCallStatus*);
};

const std::vector<TicketFuture>& ticket_futures() {
  static const std::vector<TicketFuture> all = {
      {"next", [](uint64_t q) { return probe().hostbind_probe_fn_method_probequeue_next(q); },
       [](uint64_t f, HostbindFutureContinuation c, uint64_t d) {
         probe().ffi_probe_hostbind_future_poll_buffer(f, c, d);
       },
       [](uint64_t f) { probe().ffi_probe_hostbind_future_cancel_buffer(f); },
       [](uint64_t f) { probe().ffi_probe_hostbind_future_free_buffer(f); },
       [](uint64_t f, HostbindCallStatus* st) -> uint64_t {
         HostbindBuffer out = probe().ffi_probe_hostbind_future_complete_buffer(f, st);
         if (st->code != 0) return 0;
         auto v = zandrel::ffi::decode<std::optional<uint64_t>>(take(out));
         return v.value_or(0);
       }},
      {"take", [](uint64_t q) { return probe().hostbind_probe_fn_method_probequeue_take(q); },
       [](uint64_t f, HostbindFutureContinuation c, uint64_t d) {
         probe().ffi_probe_hostbind_future_poll_u64(f, c, d);
       },
       [](uint64_t f) { probe().ffi_probe_hostbind_future_cancel_u64(f); },
       [](uint64_t f) { probe().ffi_probe_hostbind_future_free_u64(f); },
       [](uint64_t f, HostbindCallStatus* st) { return probe().ffi_probe_hostbind_future_complete_u64(f, st); }},
  };
  return all;
}

// Waits for the continuation's "ready"; the future is polled once (nobody else polls it).
struct Ready {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  static void continuation(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Ready*>(data);
    std::lock_guard lock(self->m);
    if (code == 0) self->ready = true;
    self->cv.notify_all();
  }
  bool wait(const TicketFuture& k, uint64_t f) {
    k.poll(f, continuation, reinterpret_cast<uint64_t>(this));
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; });
  }
};

enum class Host { Complete, Cancel, Free };

TEST(BindingHandoffTest, ATicketTheHostDoesNotTakeGoesBackToTheHeadOfTheQueue) {
  struct Case {
    const char* what;
    bool ready_first;  // the tickets are queued before the future asks
    Host host;
    std::vector<uint64_t> left;  // in the queue afterwards
    uint64_t back;
  };
  const std::vector<Case> cases = {
      {"completed", true, Host::Complete, {2}, 0},
      {"cancelled once ready", true, Host::Cancel, {1, 2}, 1},
      {"freed once ready, never completed", true, Host::Free, {1, 2}, 1},
      {"cancelled while waiting", false, Host::Cancel, {1, 2}, 1},
      {"freed while waiting", false, Host::Free, {1, 2}, 1},
  };
  for (const auto& k : ticket_futures()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.what);
      const uint64_t q = new_queue();
      if (c.ready_first) {
        push(q, 1);
        push(q, 2);
      }
      const uint64_t f = k.start(clone_queue(q));
      if (c.host == Host::Cancel) k.cancel(f);
      if (c.host == Host::Free) k.free(f);
      if (!c.ready_first) {
        push(q, 1);
        push(q, 2);
      }
      if (c.host != Host::Free) {
        Ready ready;
        ASSERT_TRUE(ready.wait(k, f));
        Status st;
        const uint64_t ticket = k.complete(f, &st);
        if (c.host == Host::Complete) {
          ASSERT_EQ(st.code(), 0);
          EXPECT_EQ(ticket_id(ticket), 1u);
          EXPECT_EQ(host_refs(ticket), 1u);
          free_ticket(ticket);
        } else {
          EXPECT_EQ(st.code(), 3);
        }
        k.free(f);
      }
      EXPECT_EQ(queued(q), c.left);
      EXPECT_EQ(given_back(q), c.back);
      free_queue(q);
      EXPECT_EQ(tickets_alive(), 0u);
    }
  }
}

// Freeing the queue ends the futures that wait on it; a ticket that comes back after the
// queue is gone is released.
TEST(BindingHandoffTest, AQueueFreedWithFuturesPendingEndsThemAndLosesNoTicket) {
  const auto& next = ticket_futures()[0];
  const auto& take_f = ticket_futures()[1];
  uint64_t q = new_queue();
  const uint64_t waiting_next = next.start(clone_queue(q));
  const uint64_t waiting_take = take_f.start(clone_queue(q));
  free_queue(q);
  {
    Ready ready;
    ASSERT_TRUE(ready.wait(next, waiting_next));
    Status st;
    EXPECT_EQ(next.complete(waiting_next, &st), 0u);
    EXPECT_EQ(st.code(), 0) << "no ticket";
    next.free(waiting_next);
  }
  {
    Ready ready;
    ASSERT_TRUE(ready.wait(take_f, waiting_take));
    Status st;
    take_f.complete(waiting_take, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "queue closed");
    take_f.free(waiting_take);
  }
  for (const auto& k : ticket_futures()) {
    q = new_queue();
    push(q, 5);
    const uint64_t f = k.start(clone_queue(q));
    free_queue(q);
    EXPECT_EQ(tickets_alive(), 1u) << k.name << ": the ready future holds the ticket";
    k.free(f);
    EXPECT_EQ(tickets_alive(), 0u) << k.name;
  }
}

// The ticket is pushed on one thread while the host cancels (and completes on another) or
// frees the waiting future: every ticket ends delivered exactly once or back in the queue
// exactly once.
TEST(BindingHandoffTest, ATicketRacingTheHostsCancelOrFreeIsDeliveredOrGivenBackExactlyOnce) {
  constexpr int kRounds = 1000;
  int delivered = 0, returned = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto& k = ticket_futures()[round % 2];
    const bool cancel = (round / 2) % 2 == 0;
    const uint64_t id = 100 + round;
    const uint64_t q = new_queue();
    const uint64_t f = k.start(clone_queue(q));
    std::latch go(cancel ? 3 : 2);
    uint64_t ticket = 0;
    int code = -1;
    std::thread producer([&] {
      go.arrive_and_wait();
      push(q, id);
    });
    std::thread host([&] {
      go.arrive_and_wait();
      if (cancel)
        k.cancel(f);
      else
        k.free(f);
    });
    std::thread completer;
    if (cancel) {
      completer = std::thread([&] {
        go.arrive_and_wait();
        Ready ready;
        if (!ready.wait(k, f)) return;
        Status st;
        ticket = k.complete(f, &st);
        code = st.code();
      });
    }
    producer.join();
    host.join();
    if (completer.joinable()) completer.join();
    if (cancel) {
      ASSERT_TRUE(code == 0 || code == 3) << "round " << round << ": code " << code;
      k.free(f);
    }
    const auto left = queued(q);
    if (code == 0) {
      ++delivered;
      EXPECT_EQ(ticket_id(ticket), id) << "round " << round;
      EXPECT_TRUE(left.empty()) << "round " << round << ": delivered and given back";
      EXPECT_EQ(given_back(q), 0u) << "round " << round;
      free_ticket(ticket);
    } else {
      ++returned;
      EXPECT_EQ(left, std::vector<uint64_t>{id}) << "round " << round << ": neither delivered nor given back";
      EXPECT_EQ(given_back(q), 1u) << "round " << round;
    }
    free_queue(q);
    ASSERT_EQ(tickets_alive(), 0u) << "round " << round;
    if (HasFailure()) break;
  }
  EXPECT_EQ(delivered + returned, kRounds);
  RecordProperty("delivered", delivered);
  RecordProperty("given_back", returned);
}

}  // namespace
