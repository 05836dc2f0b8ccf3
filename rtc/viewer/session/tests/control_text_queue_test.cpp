// The queue between the engine's threads and the viewer's UI thread.

#include "m1/viewer/control_text_queue.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace m1 {
namespace {

using Strings = std::vector<std::string>;

struct QueueFixture {
  QueueFixture()
      : queue(
            [this] {
              ++notifications;
              return post_ok;
            },
            [this](std::string_view t) { clips.emplace_back(t); }) {}
  bool post_ok = true;
  int notifications = 0;
  Strings clips;
  ControlTextQueue queue;
};

TEST(ControlTextQueue, KeepsOnlyTextsTheViewerReads) {
  QueueFixture f;
  const struct {
    const char* text;
    bool queued;
  } cases[] = {{"cursor\tshape", true},
               {"display\tlist\t1\t-\t", true},
               {"display\tpending\t1\t2", true},
               {"display\tfailed\t2", true},
               {"display\tsync\t1", true},
               {"display\tsync\t1 ", false},
               {"display\tsync\t", false},
               {"link\tstats\t", true},
               {"quality\tstate\tbest", true},
               {"quality\tlan\t", true},
               {"audio\tstate\t1\t1", true},
               {"input_privilege\tok", true},
               {"quality\tset\tlow", false},
               {"display\tack\t1\t2", false},
               {"connected", false},
               {"clip\ttext\t1\tQQ==", false},
               {"", false},
               {"cursor", false}};
  Strings expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f.queue.on_engine_text(c.text), c.queued);
    if (c.queued) expected.emplace_back(c.text);
  }
  EXPECT_EQ(f.clips, Strings{"clip\ttext\t1\tQQ=="});
  EXPECT_EQ(f.queue.take_all(), expected);
}

TEST(ControlTextQueue, CoalescesOnlyNeighbouringCursorTexts) {
  QueueFixture f;
  f.queue.on_engine_text("cursor\tone");
  f.queue.on_engine_text("cursor\ttwo");
  EXPECT_EQ(f.queue.take_all(), Strings{"cursor\ttwo"});
  f.queue.on_engine_text("cursor\tone");
  f.queue.on_engine_text("display\tsync\t1");
  f.queue.on_engine_text("cursor\ttwo");
  EXPECT_EQ(f.queue.take_all(), (Strings{"cursor\tone", "display\tsync\t1", "cursor\ttwo"}));
  f.queue.queue_own("connected");
  f.queue.on_engine_text("cursor\tthree");
  f.queue.on_engine_text("cursor\tfour");
  EXPECT_EQ(f.queue.take_all(), (Strings{"connected", "cursor\tfour"}));
}

TEST(ControlTextQueue, AsksForOneDrainPerBatch) {
  QueueFixture f;
  f.queue.on_engine_text("display\tsync\t1");
  f.queue.queue_own("control_ready");
  EXPECT_EQ(f.notifications, 1);
  f.queue.take_all();
  f.queue.queue_own("connected");
  EXPECT_EQ(f.notifications, 2);
}

TEST(ControlTextQueue, BoundedForHostTextsNeverForTheViewersOwn) {
  QueueFixture f;
  for (size_t i = 0; i < ControlTextQueue::kPeerTextLimit + 50; ++i) {
    f.queue.on_engine_text("link\tstats\t" + std::to_string(i));
    if (i % 100 == 0) f.queue.queue_own("disconnected");
  }
  f.queue.queue_own("connected");
  const auto texts = f.queue.take_all();
  size_t own = 0;
  for (const auto& t : texts) own += t == "disconnected" || t == "connected";
  EXPECT_EQ(own, 5u);
  EXPECT_EQ(texts.size() - own, ControlTextQueue::kPeerTextLimit);
  EXPECT_EQ(texts.back(), "connected");
}

TEST(ControlTextQueue, FailedPostDropsAHostTextButKeepsTheViewersOwn) {
  QueueFixture f;
  f.post_ok = false;
  f.queue.on_engine_text("display\tsync\t1");
  EXPECT_EQ(f.queue.size(), 0u);
  f.queue.queue_own("disconnected");
  EXPECT_EQ(f.queue.size(), 1u);
  // The next text asks again; once that works, everything kept is drained.
  f.post_ok = true;
  f.queue.on_engine_text("audio\tstate\t1\t1");
  EXPECT_EQ(f.queue.take_all(), (Strings{"disconnected", "audio\tstate\t1\t1"}));
}

TEST(ControlTextQueue, EngineThreadsAndTheUiThreadShareIt) {
  // The UI thread drains when asked, as the posted message makes it.
  std::mutex mutex;
  std::condition_variable asked;
  bool pending = false;
  ControlTextQueue queue(
      [&] {
        std::lock_guard lock(mutex);
        pending = true;
        asked.notify_one();
        return true;
      },
      nullptr);
  constexpr int kTexts = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kTexts; ++i) {
        if (w == 0)
          queue.queue_own(i % 2 ? "connected" : "disconnected");
        else
          queue.on_engine_text("cursor\t" + std::to_string(i));
      }
    });
  size_t own = 0;
  std::string last_cursor;
  while (own < kTexts || last_cursor != "cursor\t" + std::to_string(kTexts - 1)) {
    {
      std::unique_lock lock(mutex);
      asked.wait(lock, [&] { return pending; });
      pending = false;
    }
    for (const auto& t : queue.take_all()) {
      if (t.rfind("cursor\t", 0) == 0)
        last_cursor = t;
      else
        ++own;
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(own, static_cast<size_t>(kTexts));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace m1
