// Clipboard text between the host's worker and the peer, with another X client copying and
// pasting on the same Xvfb server. "Not sent" is shown by a later text that is the first to come.

#include <gtest/gtest.h>
// clang-format off
#include "clipboard_peer.h"
// clang-format on
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "m1/host/clipboard_sync.h"
#include "m1/host/peer_texts.h"

namespace {

using namespace m1::host;
using namespace std::chrono_literals;
using Peer = m1::host::testing::ClipboardPeer;

class ClipboardSyncTest : public ::testing::Test {
 protected:
  ClipboardSyncTest() : ClipboardSyncTest(false) {}
  // `manual`: the worker's period runs on `now_ms`, moved by the test.
  explicit ClipboardSyncTest(bool manual)
      : peer(xvfb.display()),
        sync(xvfb.display(), manual ? ClipboardSync::Clock([this] {
               return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
             })
                                    : ClipboardSync::Clock(std::chrono::steady_clock::now)) {}
  ~ClipboardSyncTest() override { sync.stop(); }  // the worker calls into the members below
  void start(const std::string& already_copied = {}) {
    if (!already_copied.empty()) peer.copy(already_copied);
    sync.observe_passes([this] {
      std::lock_guard lock(mutex);
      ++passes;
      changed.notify_all();
    });
    ASSERT_TRUE(sync.start(
        [this](std::string_view t) {
          std::lock_guard lock(mutex);
          sent.emplace_back(t);
          changed.notify_all();
          return true;
        },
        true));
    sync.set_enabled(true);
  }
  // The next text the host sent.
  std::string next() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return taken < sent.size(); })) return "(nothing)";
    return sent[taken++];
  }
  static std::string text(uint64_t seq, const std::string& t) {
    return "clip\ttext\t" + std::to_string(seq) + "\t" + base64_encode(t);
  }
  // Until the worker has looked at the clipboard since now.
  void one_full_pass() {
    std::unique_lock lock(mutex);
    const int target = passes + 2;
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return passes >= target; }));
  }
  // The peer's text reaches the clipboard: its acknowledgement, then another program pastes it.
  void from_peer(uint64_t seq, const std::string& t) {
    sync.handle_control_text(text(seq, t));
    EXPECT_EQ(next(), "clip\tack\t" + std::to_string(seq));
    EXPECT_EQ(peer.paste(), t);
  }

  testing_support::XvfbServer xvfb{"64x64x24"};
  Peer peer;
  std::atomic<int64_t> now_ms{0};
  ClipboardSync sync;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
  size_t taken = 0;
  int passes = 0;
};

TEST_F(ClipboardSyncTest, CopiedTextIsSentOnlyAfterStartAndWithinTheLimit) {
  start("there before the session");
  peer.copy("", Peer::Offer::PictureOnly);
  one_full_pass();
  peer.copy(std::string(65537, 'b'));
  one_full_pass();
  peer.copy("\xE4\xB8\xAD\xE6\x96\x87 text");
  EXPECT_EQ(next(), text(1, "\xE4\xB8\xAD\xE6\x96\x87 text"));
  // The largest text whose line the engine's channel carries whole is sent; one byte more is over
  // the limit, as a text over 65536 bytes is.
  peer.copy(std::string(49144, 'f'));
  one_full_pass();
  const std::string largest(49143, 'c');
  ASSERT_EQ(text(2, largest).size(), kClipMaxLine);
  peer.copy(largest);
  EXPECT_EQ(next(), text(2, largest));
  peer.copy(std::string(70000, 'd'), Peer::Offer::TextInIncr);  // refused while it is read
  one_full_pass();
  peer.copy(std::string(9000, 'e'), Peer::Offer::TextInIncr);
  EXPECT_EQ(next(), text(3, std::string(9000, 'e')));
}

TEST_F(ClipboardSyncTest, PeerTextIsWrittenWithoutEchoAndACopyOfItIsSentTheSecondTime) {
  start();
  from_peer(5, "from the viewer");
  for (const char* stale : {"5", "4", "0", "+6", "6x"}) sync.handle_control_text(text(0, "x").replace(10, 1, stale));
  peer.copy("from the viewer");  // the same text copied again: echo fields clear, nothing sent
  one_full_pass();
  peer.copy("from the viewer");
  EXPECT_EQ(next(), text(1, "from the viewer"));
  from_peer(6, "second");
}

TEST_F(ClipboardSyncTest, LinkLossDropsPendingAndRestartsNumbering) {
  start();
  peer.copy("one");
  EXPECT_EQ(next(), text(1, "one"));
  from_peer(3, "peer three");
  sync.set_enabled(false);
  peer.copy("copied while down");
  one_full_pass();
  sync.set_enabled(true);
  from_peer(1, "peer numbering restarted");
  peer.copy("after");
  EXPECT_EQ(next(), text(1, "after"));  // not "copied while down", and numbered from 1 again
}

TEST_F(ClipboardSyncTest, SessionWideNumbersContinueAcrossLinkLoss) {
  start();
  sync.handle_control_text("clip\tsession_seq\t1");
  peer.copy("one");
  EXPECT_EQ(next(), text(1, "one"));
  from_peer(3, "three");
  sync.set_enabled(false);
  sync.set_enabled(true);
  sync.handle_control_text(text(2, "stale"));
  from_peer(4, "four");
  peer.copy("two");
  EXPECT_EQ(next(), text(2, "two"));
}

TEST_F(ClipboardSyncTest, StopWithAPendingTextIsSafe) {
  start();
  sync.handle_control_text(text(1, "pending"));
  sync.stop();
  EXPECT_FALSE(sync.start({}, true));
}

// The period between passes on a clock of the test's: what a pass finds is what the host does.
class ClipboardPeriodTest : public ClipboardSyncTest {
 protected:
  ClipboardPeriodTest() : ClipboardSyncTest(true) {}
  int pass_count() {
    std::lock_guard lock(mutex);
    return passes;
  }
  // Moves the clock on and waits until the worker has made one more pass.
  void pass_after(std::chrono::milliseconds step) {
    const int target = pass_count() + 1;
    now_ms += step.count();
    sync.poke();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return passes >= target; }));
  }
  void first_pass() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return passes >= 1; }));
  }
  size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

TEST_F(ClipboardPeriodTest, TwoCopiesInOnePeriodSendTheLastOnly) {
  start();
  first_pass();
  peer.copy("first");
  peer.copy("second");
  pass_after(ClipboardSync::kPeriod);
  EXPECT_EQ(pass_count(), 2);
  ASSERT_EQ(sent_count(), 1u);  // the observer runs after the pass's sends
  EXPECT_EQ(next(), text(1, "second"));
}

TEST_F(ClipboardPeriodTest, TextPendingAtLinkLossIsNeitherWrittenNorAcknowledged) {
  start();
  first_pass();
  peer.copy("here before");
  pass_after(ClipboardSync::kPeriod);
  EXPECT_EQ(next(), text(1, "here before"));
  sync.handle_control_text(text(4, "from the peer"));  // waits for the next pass
  sync.set_enabled(false);
  pass_after(ClipboardSync::kPeriod);
  sync.set_enabled(true);
  pass_after(ClipboardSync::kPeriod);
  EXPECT_EQ(sent_count(), 1u);
  EXPECT_EQ(peer.paste(), "here before");
}

}  // namespace
