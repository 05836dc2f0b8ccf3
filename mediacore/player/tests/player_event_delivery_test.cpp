// The event thread's delivery and the teardown completion, in process: what the listener sees,
// in which order, what the diagnostics record holds while it is called, and who returns from a
// teardown's wait.
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zandrel/ffi/call.h"
#include "zandrel/player/player.h"

namespace {

namespace pl = zandrel::player;
using pl::PlayerEvent;

// What the listener was called with, and the media info the diagnostics record held meanwhile.
struct Seen {
  std::string call;
  std::optional<pl::MediaInfo> media_info;
};

class RecordingListener final : public pl::PlayerListener {
 public:
  explicit RecordingListener(std::shared_ptr<pl::SharedRecords> records) : records_(std::move(records)) {}
  void on_event(PlayerEvent event) override {
    note(describe(event));
    if (throw_on_events_ > 0 && throws_++ < throw_on_events_) throw std::runtime_error("host listener failed");
  }
  void on_position(int64_t position_ms) override {
    note("position " + std::to_string(position_ms));
    if (throw_on_positions_) throw zandrel::ffi::CallbackFailure("Callback interface failure: no");
  }
  std::vector<Seen> seen;
  int throw_on_events_ = 0;
  bool throw_on_positions_ = false;

 private:
  static std::string describe(const PlayerEvent& e) {
    if (auto* s = std::get_if<PlayerEvent::StateChanged>(&e.value)) {
      return "state " + std::to_string(static_cast<int>(s->state)) + (s->reason ? " " + *s->reason : "");
    }
    if (std::holds_alternative<PlayerEvent::MediaInfoReady>(e.value)) return "media ready";
    if (std::holds_alternative<PlayerEvent::EndOfFile>(e.value)) return "end of file";
    return "other";
  }
  void note(std::string call) {
    // Copies the record the event thread writes: a lock held over this call would deadlock.
    seen.push_back({std::move(call), records_->last_media_info.copy()});
  }
  std::shared_ptr<pl::SharedRecords> records_;
  int throws_ = 0;
};

pl::MediaInfo media(std::string path) {
  pl::MediaInfo m;
  m.path = std::move(path);
  m.duration_ms = 4000;
  return m;
}

PlayerEvent state(pl::PlaybackState s, std::optional<std::string> reason = std::nullopt) {
  return PlayerEvent{PlayerEvent::StateChanged{s, std::move(reason)}};
}

// Queues the items, lets the sender go and runs the loop to its end on this thread.
void deliver(std::vector<pl::EventItem> items, const zandrel::ffi::Ref<RecordingListener>& listener,
             std::shared_ptr<pl::SharedRecords> records) {
  auto [tx, rx] = zandrel::unbounded_channel<pl::EventItem>();
  for (auto& item : items) ASSERT_FALSE(tx.try_send(std::move(item)));
  tx.reset();
  pl::run_event_loop(std::move(rx), listener, std::move(records));
}

std::vector<std::string> calls(const RecordingListener& l) {
  std::vector<std::string> out;
  for (const auto& s : l.seen) out.push_back(s.call);
  return out;
}

TEST(PlayerEventDelivery, InOrderWithTheMediaInfoOfDiagnosticsUpdatedBeforeEachCall) {
  auto records = std::make_shared<pl::SharedRecords>();
  auto listener = zandrel::ffi::Ref<RecordingListener>::make(records);
  deliver({state(pl::PlaybackState::Idle, "initialized"), int64_t{0}, state(pl::PlaybackState::Loading),
           PlayerEvent{PlayerEvent::MediaInfoReady{media("/a.mp4")}}, state(pl::PlaybackState::Ready), int64_t{40},
           state(pl::PlaybackState::Paused), PlayerEvent{PlayerEvent::MediaInfoReady{media("/b.mp4")}},
           state(pl::PlaybackState::Loading), PlayerEvent{PlayerEvent::EndOfFile{}}},
          listener, records);

  EXPECT_EQ(calls(*listener),
            (std::vector<std::string>{"state 1 initialized", "position 0", "state 2", "media ready", "state 3",
                                      "position 40", "state 6", "media ready", "state 2", "end of file"}));
  // Set before the MediaInfoReady call, kept through Ready and Paused, cleared before Loading.
  const std::vector<std::optional<std::string>> expected{std::nullopt, std::nullopt, std::nullopt, "/a.mp4",
                                                         "/a.mp4",     "/a.mp4",     "/a.mp4",     "/b.mp4",
                                                         std::nullopt, std::nullopt};
  ASSERT_EQ(listener->seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& info = listener->seen[i].media_info;
    EXPECT_EQ(info ? std::optional<std::string>(info->path) : std::nullopt, expected[i]) << "call " << i;
  }
  EXPECT_EQ(records->last_media_info.copy(), std::nullopt);
}

TEST(PlayerEventDelivery, IdleClearsTheMediaInfoAndOtherStatesKeepIt) {
  struct Case {
    pl::PlaybackState state;
    bool kept;
  };
  const Case cases[] = {{pl::PlaybackState::Idle, false},     {pl::PlaybackState::Loading, false},
                        {pl::PlaybackState::Ready, true},     {pl::PlaybackState::Playing, true},
                        {pl::PlaybackState::Buffering, true}, {pl::PlaybackState::Paused, true},
                        {pl::PlaybackState::Ended, true},     {pl::PlaybackState::Error, true}};
  for (const Case& c : cases) {
    auto records = std::make_shared<pl::SharedRecords>();
    auto listener = zandrel::ffi::Ref<RecordingListener>::make(records);
    deliver({PlayerEvent{PlayerEvent::MediaInfoReady{media("/m.mkv")}}, state(c.state)}, listener, records);
    ASSERT_EQ(listener->seen.size(), 2u);
    EXPECT_EQ(listener->seen[1].media_info.has_value(), c.kept) << static_cast<int>(c.state);
  }
}

TEST(PlayerEventDelivery, AFailingListenerCallDoesNotEndTheLoop) {
  auto records = std::make_shared<pl::SharedRecords>();
  auto listener = zandrel::ffi::Ref<RecordingListener>::make(records);
  listener->throw_on_events_ = 2;
  listener->throw_on_positions_ = true;
  deliver({state(pl::PlaybackState::Idle, "initialized"), int64_t{0},
           PlayerEvent{PlayerEvent::MediaInfoReady{media("/a.mp4")}}, int64_t{100}, state(pl::PlaybackState::Ready)},
          listener, records);
  EXPECT_EQ(calls(*listener),
            (std::vector<std::string>{"state 1 initialized", "position 0", "media ready", "position 100", "state 3"}));
  // The record is written before the call, whatever the call does.
  EXPECT_EQ(records->last_media_info.copy(), media("/a.mp4"));
}

// ---- the teardown completion ----

TEST(PlaybackTeardownWait, CompletedReturnsAtOnceAgainAndAgain) {
  auto t = pl::PlaybackTeardown::completed();
  t->wait();
  t->wait();
}

// The signal arrives once while its sender lives on: every waiter still returns.
TEST(PlaybackTeardownWait, EveryWaiterReturnsAfterOneSignal) {
  auto [tx, rx] = zandrel::bounded_channel<pl::Completion>(1);
  auto t = zandrel::ffi::Ref<pl::PlaybackTeardown>::make(std::move(rx));
  std::mutex m;
  std::condition_variable cv;
  int returned = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, t] {
      t->wait();
      std::lock_guard lock(m);
      ++returned;
      cv.notify_all();
    });
  }
  ASSERT_FALSE(tx.try_send(pl::Completion{}));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned == 3; }));
  }
  if (returned != 3) tx.reset();  // lets a stuck waiter go, so the test ends
  for (auto& w : waiters) w.join();
}

TEST(PlaybackTeardownWait, ASenderDroppedWithoutSignalCompletes) {
  auto [tx, rx] = zandrel::bounded_channel<pl::Completion>(1);
  auto t = zandrel::ffi::Ref<pl::PlaybackTeardown>::make(std::move(rx));
  std::thread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
  t->wait();
  dropper.join();
  t->wait();
}

}  // namespace
