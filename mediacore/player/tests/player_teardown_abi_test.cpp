// Stop, detach and the release of the player through the dlopen-ed library: what a stop cancels
// at once, which teardowns complete, and that the last release ends every player thread from a
// host thread, from inside a listener call, from inside a host callback on the control thread and
// from inside a read the playing session asked for.
#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "misbehaving_server/misbehaving_http_server.h"
#include "player_host.h"

namespace {
namespace player_teardown_abi_test {

using namespace player_host;
using pl::PlaybackState;
using pl::PlayerEvent;

const std::string kSourceCancelThread = std::string("zandrel-source-cancel").substr(0, 15);

// A one-shot gate a test opens from another thread.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool has_error(const RecordingListener& l) {
  for (const auto& e : l.events())
    if (std::holds_alternative<PlayerEvent::Error>(e.value)) return true;
  return false;
}

// Raw teardown handles, to compare what begin_detach_layer returns.
uint64_t begin_detach_raw(Player& player) {
  Status st;
  const uint64_t t = api().hostbind_player_fn_method_player_begin_detach_layer(player.ref(), &st);
  expect_ok(st, "begin_detach_layer");
  return t;
}
void wait_raw(uint64_t t) {
  Status cs;
  const uint64_t c = api().hostbind_player_fn_clone_playbackteardown(t, &cs);
  Status st;
  api().hostbind_player_fn_method_playbackteardown_wait(c, &st);
  expect_ok(st, "PlaybackTeardown::wait");
}
void free_raw(uint64_t t) {
  Status st;
  api().hostbind_player_fn_free_playbackteardown(t, &st);
  expect_ok(st, "free teardown");
}

// An open held by a host source or a loopback server that never answers: the stop cancels it at
// once, the teardown completes, and the load ends silently in Idle.
TEST(PlayerStop, BeginStopWhileOpeningCancelsTheOpenAtOnce) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  {
    SCOPED_TRACE("host source");
    RecordingListener listener;
    Player player = Player::create(listener);
    HostSource held = HostSource::from_file(file);
    ASSERT_TRUE(hold_in_read(player, held));
    player.begin_stop().wait();
    // The host's cancel runs on a thread of its own, so it may come after the teardown.
    ASSERT_TRUE(held.wait_cancels(1));
    EXPECT_EQ(held.cancel_threads().front(), kSourceCancelThread);
    ASSERT_TRUE(listener.wait_for([](const std::vector<Call>& calls) {
      int idles = 0;
      for (const auto& c : calls) {
        auto* s = c.is_event ? std::get_if<PlayerEvent::StateChanged>(&c.event.value) : nullptr;
        idles += s && s->state == PlaybackState::Idle;
      }
      return idles >= 2;
    }));
    EXPECT_FALSE(has_error(listener)) << joined(listener.described());
    player.release();
    EXPECT_TRUE(held.wait_freed());
  }
  {
    SCOPED_TRACE("stalled server");
    testing_support::MisbehavingHttpServer server([](const testing_support::RawRequest&) {
      testing_support::RawResponse r;
      r.stall = true;
      return r;
    });
    RecordingListener listener;
    Player player = Player::create(listener);
    ASSERT_EQ(describe(player.load(server.url("/a.mp4"))), "none");
    const auto loading = listener.wait_state(PlaybackState::Loading);
    ASSERT_TRUE(loading);
    player.begin_stop().wait();  // the server still holds the connection
    ASSERT_TRUE(listener.wait_state(PlaybackState::Idle, *loading));
    EXPECT_FALSE(has_error(listener)) << joined(listener.described());
    player.release();
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerStop, StopsInARowAllComplete) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = Player::create(listener);
  ASSERT_EQ(describe(player.load(mp4_fixture().string())), "none");
  Teardown first = player.begin_stop();
  player.stop();
  Teardown third = player.begin_stop();
  third.wait();
  first.wait();
  EXPECT_EQ(player.snapshot().state, PlaybackState::Idle);
  // A stop keeps the player usable.
  const size_t from = listener.size();
  ASSERT_EQ(describe(player.load(mp4_fixture().string())), "none");
  EXPECT_TRUE(listener.wait_state(PlaybackState::Ready, from)) << joined(listener.described());
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerDetach, WithoutASurfaceItIsCompleteAtOnce) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = Player::create(listener);
  player.detach_layer();
  player.begin_detach_layer().wait();
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

// The rig's surface, and a control thread held inside a host read so that the detach is still
// in flight when it is asked for again.
TEST(PlayerDetach, ASecondDetachReturnsTheTeardownOfTheFirstUntilTheNextAttach) {
  const auto baseline = thread_baseline();
  Rig rig;
  RecordingListener listener;
  Player player = rig.new_player(listener);
  ASSERT_EQ(describe(rig.attach_surface(player)), "none");

  HostSource held = HostSource::from_file(mp4_fixture());
  ASSERT_TRUE(hold_in_read(player, held));

  const uint64_t first = begin_detach_raw(player);
  const uint64_t again = begin_detach_raw(player);
  EXPECT_EQ(again, first);
  wait_raw(first);  // the detach cancelled the held open, so it does not wait for it
  const uint64_t after = begin_detach_raw(player);
  EXPECT_EQ(after, first);
  free_raw(after);
  free_raw(again);

  ASSERT_EQ(describe(rig.attach_surface(player)), "none");
  const uint64_t next = begin_detach_raw(player);
  EXPECT_NE(next, first);
  wait_raw(next);
  free_raw(next);
  free_raw(first);
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerRelease, WhileAnOpenIsHeldByTheHostsRead) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = Player::create(listener);
  HostSource held = HostSource::from_file(mp4_fixture());
  ASSERT_TRUE(hold_in_read(player, held));
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(held.wait_freed());
  EXPECT_TRUE(listener.wait_freed());
}

// The release on a host thread returns only after the running listener call has returned and
// what was queued behind it has been delivered.
TEST(PlayerRelease, WaitsForTheListenerCallThatIsRunning) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Gate inside;
  Gate proceed;
  std::atomic<bool> call_returned{false};
  listener.set_hook([&](const Call& c) {
    if (!c.is_event || inside.is_open()) return;
    inside.open();  // inside the first call, with position 0 queued behind it
    proceed.wait();
    call_returned = true;
  });
  Player player = Player::create(listener);
  ASSERT_TRUE(inside.wait());
  std::atomic<pid_t> releaser_tid{0};
  std::atomic<bool> released{false};
  std::atomic<bool> released_early{false};
  std::thread releaser([&] {
    releaser_tid = gettid();
    player.release();
    if (!call_returned.load()) released_early = true;
    released = true;
  });
  // The control thread ends by itself; the release then waits for the event thread, still inside
  // the call. A release that did not wait for it returns first.
  auto releasing = baseline;
  releasing.push_back("zandrel-events");
  releasing.push_back(thread_name());  // the releaser has this thread's name
  std::sort(releasing.begin(), releasing.end());
  EXPECT_TRUE(threads_back_to(releasing));
  EXPECT_TRUE(wait_blocked(releaser_tid, [&] { return released.load(); }));
  proceed.open();
  releaser.join();
  EXPECT_FALSE(released_early);
  ASSERT_EQ(listener.size(), 2u);
  EXPECT_FALSE(listener.calls()[1].is_event);
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(listener.wait_freed());
}

// The host's last handle goes inside its own on_event: the event thread is not joined by itself.
TEST(PlayerRelease, FromInsideOnEvent) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player;
  Gate created;
  Gate released;
  listener.set_hook([&](const Call& c) {
    if (!c.is_event || released.is_open()) return;
    created.wait();
    player.release();
    released.open();
  });
  player = Player::create(listener);
  created.open();
  ASSERT_TRUE(released.wait());
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(listener.wait_freed());
  // What was queued before the release still arrived, after the call that released.
  ASSERT_TRUE(listener.wait_calls(2));
  EXPECT_FALSE(listener.calls()[1].is_event);
}

// The host's last handle goes inside the cancel that a stop runs on the control thread: that
// thread cannot join the event thread, which waits for the event sender it still holds.
TEST(PlayerRelease, FromAHostCancelRunByStopOnTheControlThread) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = Player::create(listener);
  HostSource source = HostSource::from_file(mp4_fixture());
  ASSERT_EQ(describe(player.load_custom(source, "main.mp4")), "none");
  ASSERT_TRUE(listener.wait_state(PlaybackState::Ready));

  Gate stop_returned;
  std::atomic<bool> released_on_control{false};
  source.set_cancel_hook([&](const std::string& thread) {
    if (thread != "zandrel-control" || released_on_control) return;
    stop_returned.wait();  // the stop call's own reference is gone by then
    player.release();
    released_on_control = true;
  });
  player.stop();
  stop_returned.open();
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(released_on_control);
  EXPECT_TRUE(listener.wait_freed());
  EXPECT_TRUE(source.wait_freed());
}

// The host's last handle goes inside a read the playing session asked for, off the control thread:
// the control thread, ending the session, stops the worker waiting for that read, and the release
// there still ends every player thread.
TEST(PlayerRelease, FromAHostReadThePlayingSessionAskedFor) {
  const auto baseline = thread_baseline();
  Rig rig;
  RecordingListener listener;
  // Without a memory tier the session's own reads reach the host.
  pl::PlayerConfig config = default_config();
  config.cache.max_memory_bytes = 0;
  config.cache.prefetch_blocks = 0;
  Player player = rig.new_player(listener, config);
  ASSERT_EQ(describe(rig.attach_surface(player, surface_options(320, 240))), "none");
  HostSource source = HostSource::from_file(mp4_fixture());
  Gate loaded;
  Gate released;
  std::mutex m;
  std::string releasing_thread;
  std::atomic<bool> released_once{false};
  source.set_read_hook([&](const std::string& thread) {
    if (thread == "zandrel-control" || thread.rfind("zandrel-", 0) != 0 || released_once.exchange(true)) return;
    loaded.wait();  // the load call's own reference is gone by then
    {
      std::lock_guard lock(m);
      releasing_thread = thread;
    }
    player.release();
    released.open();
  });
  ASSERT_EQ(describe(player.load_custom(source, "main.mp4")), "none");
  loaded.open();
  const bool returned = released.wait();
  std::lock_guard lock(m);
  std::string threads;
  for (const auto& t : source.read_threads()) threads += t + " ";
  ASSERT_TRUE(returned) << "the release inside the read of " << releasing_thread << " never returned; reads on "
                        << threads << "; " << joined(listener.described());
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(listener.wait_freed());
  EXPECT_TRUE(source.wait_freed());
}

}  // namespace player_teardown_abi_test
}  // namespace
