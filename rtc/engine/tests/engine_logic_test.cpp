// Engine logic over the fake transport: generations, candidates, channel routing, the input
// handshake, control limits and the viewer's input queue.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine_harness.h"
#include "engine_log.h"
#include "engine_test_support.h"

namespace m1::testing {
namespace {

using Access = M1EngineTestAccess;
using test_support::hex;

const std::string kPrivate = "candidate:1 1 UDP 2015364095 192.168.1.7 5000 typ host";
const std::string kPublic = "candidate:2 1 UDP 1686052607 203.0.113.5 6000 typ srflx raddr 192.168.1.7 rport 5000";
const std::string kLoopback = "candidate:3 1 UDP 2015364095 127.0.0.1 7000 typ host";

TEST(StaticDesktopVideo, ConnectionWordCountsChangesAndKeepsHighBits) {
  StaticDesktopVideo v;
  v.refresh_word = 0xABCD000000000000ULL | (0x3FFFFFFFULL << 2);  // counter about to wrap
  v.set_connected(true);
  EXPECT_EQ(v.refresh_word.load(), 0xABCD000000000000ULL | 0x3);  // counter wrapped, bits 0 and 1 set
  v.set_connected(true);                                          // no change: untouched
  EXPECT_EQ(v.refresh_word.load(), 0xABCD000000000000ULL | 0x3);
  v.refresh_word = v.refresh_word.load() & ~1ULL;
  v.set_connected(false);
  EXPECT_EQ(v.refresh_word.load(), 0xABCD000000000000ULL | (1ULL << 2) | 0x1);
}

TEST(EngineNegotiation, LocalCandidatesPrivateFirstOthersDelayedLoopbackDropped) {
  Harness h(false);
  ASSERT_NE(h.engine, nullptr);
  h.command("ready", 0);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t0\t\t", std::chrono::seconds(2)));
  h.on_engine_thread([&] {
    h.transport().observer_.on_ice_candidate({"0", 0, kPublic});
    h.transport().observer_.on_ice_candidate({"0", 0, kLoopback});
    h.transport().observer_.on_ice_candidate({"0", 0, kPrivate});
  });
  auto out = h.snapshot(h.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "rtc\tcandidate\t1\t0\t30\t" + hex(kPrivate) + "\n");
  ASSERT_TRUE(h.wait_out("rtc\tcandidate\t1\t0\t30\t" + hex(kPublic), std::chrono::seconds(2)));
  h.settle();
  out = h.snapshot(h.out);
  EXPECT_EQ(out.size(), 3u);  // the loopback candidate never appears
}

TEST(EngineNegotiation, RemoteCandidatesQueuedUntilAnswerThenPrivateFirst) {
  Harness h(false);
  h.command("ready", 0);
  h.command("candidate", 1, 0, "0", kPublic);
  h.command("candidate", 1, 0, "0", kPrivate);
  h.command("candidate", 2, 0, "0", kPrivate);   // another generation
  h.command("candidate", 1, 0, "0", kLoopback);  // never a real peer
  h.command("candidate", 1, 0, "0", "candidate:garbage");
  EXPECT_TRUE(h.transport().added_candidates_.empty());
  h.command("answer", 1, 0, "", fake_sdp("H264"));
  auto added = h.on_engine_thread([&] { return h.transport().added_candidates_; });
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].candidate, kPrivate);
  EXPECT_EQ(added[1].candidate, kPublic);
  // After the answer, candidates go straight to the transport.
  h.command("candidate", 1, 0, "0", kPublic);
  EXPECT_EQ(h.on_engine_thread([&] { return h.transport().added_candidates_.size(); }), 3u);
}

TEST(EngineNegotiation, ReadyWhileOfferUnansweredRollsBackAndOffersAgain) {
  Harness h(false);
  h.command("ready", 0);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
  h.command("ready", 1);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t2\t", std::chrono::seconds(2)));
  // The answer of the first offer is stale now.
  h.command("answer", 1, 0, "", fake_sdp("H264"));
  EXPECT_TRUE(h.snapshot(h.out).back().rfind("rtc\toffer\t2\t", 0) == 0);
  h.command("answer", 2, 0, "", fake_sdp("H264"));
  EXPECT_EQ(h.snapshot(h.out).back(), "viewer_codec h264\n");
}

TEST(EngineNegotiation, WithoutRollbackReadyRebuildsTransportAndOffersAgain) {
  Harness h(false, false, /*rollback=*/false);
  h.command("ready", 0);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
  h.set_state("ctrl", DataChannelState::Open);
  h.command("ready", 1);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t2\t", std::chrono::seconds(2)));
  EXPECT_EQ(h.transports_created(), 2);
  // The new transport carries a fresh set of the three channels.
  EXPECT_EQ(h.on_engine_thread([&] { return h.transport().channels_.size(); }), 3u);
  EXPECT_EQ(m1_send_control(h.engine, "x", 1), 0);
  h.set_state("ctrl", DataChannelState::Open);
  EXPECT_EQ(m1_send_control(h.engine, "x", 1), 1);
  h.command("answer", 2, 0, "", fake_sdp("H264"));
  EXPECT_EQ(h.snapshot(h.out).back(), "viewer_codec h264\n");
}

TEST(EngineNegotiation, OfferFinishedAfterSignalDownIsDiscarded) {
  Harness h(false);
  h.on_engine_thread([&] {
    Access::command(h.engine, "ready", 0, 0, "", "");        // offer creation posted...
    Access::command(h.engine, "signal_down", 0, 0, "", "");  // ...and signalling lost before it reports
  });
  h.settle();
  EXPECT_TRUE(h.snapshot(h.out).empty());
  h.command("ready", 0);  // no offer is pending any more, so a new one is made
  EXPECT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
}

TEST(EngineNegotiation, HostRebuildsTransportForOfferFromNewPeerTransport) {
  Harness h(true);
  auto offer = [](const std::string& ufrag) {
    std::string sdp = fake_sdp("H264");
    return sdp.insert(sdp.find("m=video"), "a=ice-ufrag:" + ufrag + "\r\n");
  };
  h.command("offer", 1, 0, "", offer("first"));
  ASSERT_TRUE(h.wait_out("rtc\tanswer\t1\t", std::chrono::seconds(2)));
  h.open_remote_channels();
  h.set_state("ctrl", DataChannelState::Open);
  h.command("offer", 2, 0, "", offer("first"));  // same peer transport: renegotiated in place
  ASSERT_TRUE(h.wait_out("rtc\tanswer\t2\t", std::chrono::seconds(2)));
  EXPECT_EQ(h.transports_created(), 1);
  h.command("offer", 3, 0, "", offer("second"));  // the viewer rebuilt its transport
  ASSERT_TRUE(h.wait_out("rtc\tanswer\t3\t", std::chrono::seconds(2)));
  EXPECT_EQ(h.transports_created(), 2);
  EXPECT_EQ(m1_send_control(h.engine, "x", 1), 0);  // the old channels are gone
  h.open_remote_channels();
  h.set_state("ctrl", DataChannelState::Open);
  EXPECT_EQ(h.sent_texts("ctrl").front(), "desktop_input\tv2\thost");  // ready actions run again
  EXPECT_EQ(m1_send_control(h.engine, "x", 1), 1);
}

// A desktop session whose negotiated video carries no picture is a failure, reported and ending
// the engine, not a connected session: the viewer refuses such an answer, the host such an offer
// or its own answer.
TEST(EngineNegotiation, SessionWithoutUsableVideoIsAFailure) {
  std::mutex lock;
  std::vector<std::string> diagnostics;
  set_log_capture([&](const LogRecord& r) {
    std::lock_guard guard(lock);
    diagnostics.emplace_back(r.text);
  });
  auto logged = [&](const std::string& text) {
    std::lock_guard guard(lock);
    return std::count(diagnostics.begin(), diagnostics.end(), text);
  };
  const std::string video_failure = "rtc_host_codec_not_negotiated required=video";
  for (const char* direction : {"inactive", "recvonly"}) {
    SCOPED_TRACE(direction);
    Harness h(false);
    h.command("ready", 0);
    ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
    std::string answer = fake_sdp("H264");
    answer.insert(answer.find("a=mid:0"), std::string("a=") + direction + "\r\n");
    h.command("answer", 1, 0, "", answer);
    EXPECT_EQ(h.snapshot(h.out).back(), "viewer_codec_error video_not_negotiated\n");
    EXPECT_TRUE(Access::stopped(h.engine));
    EXPECT_TRUE(h.on_engine_thread([&] { return h.transport().remote_descriptions_.empty(); }));
  }
  struct HostCase {
    const char* name;
    bool sends_offered_video;
    std::string answer_direction;
    std::string offer;
    bool fails;
  };
  const HostCase cases[] = {
      {"offer without a sendable format", false, "", fake_sdp("H264"), true},
      {"own answer does not send", true, "inactive", fake_sdp("H264"), true},
      {"sendable offer", true, "", fake_sdp("H264"), false},
      // No video section at all: no answer, as before, but nothing to fail on.
      {"offer without video", false, "",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "a=mid:1\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = logged(video_failure);
    Harness h(true);
    h.on_engine_thread([&] {
      h.transport().sends_offered_video = c.sends_offered_video;
      h.transport().answer_video_direction = c.answer_direction;
    });
    h.command("offer", 1, 0, "", c.offer);
    bool answered = false;
    for (const auto& line : h.snapshot(h.out)) answered |= line.rfind("rtc\tanswer\t1\t", 0) == 0;
    EXPECT_EQ(answered, !c.fails && c.offer.find("m=video") != std::string::npos);
    EXPECT_EQ(Access::stopped(h.engine), c.fails);
    EXPECT_EQ(logged(video_failure) - before, c.fails ? 1 : 0);
  }
  set_log_capture(nullptr);
}

TEST(EngineChannels, HostRoutingHandshakeAndDrops) {
  Harness h(true);
  h.open_remote_channels();
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  EXPECT_EQ(h.sent_texts("ctrl"),
            (std::vector<std::string>{"desktop_input\tv2\thost", "audio\tstate\t0\t1", "quality\tstate\tbest"}));
  EXPECT_EQ(h.snapshot(h.events), std::vector<std::string>{"control_ready"});

  h.deliver("input_reliable", record(13, 1, 20), true);  // v2 not active yet
  h.deliver("input_reliable", record(2, 2, 12), true);   // wrong size for the channel
  h.deliver("input_fast", record(2, 3, 20), true);
  h.deliver("input_fast", record(1, 4, 12), true);
  h.deliver("input_reliable", record(7, 5, 20), true);
  h.deliver("ctrl", "desktop_input\tv2\tviewer", false);
  h.deliver("input_reliable", record(13, 6, 20), true);
  auto recs = h.snapshot(h.records);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0][2], 1);
  EXPECT_EQ(recs[1][2], 7);
  EXPECT_EQ(recs[2][2], 13);
  EXPECT_EQ(h.sent_texts("ctrl").back(), "desktop_input\tv2\tack");

  const size_t before = h.sent_texts("ctrl").size();
  h.deliver("ctrl", "audio\tenabled\t2", false);
  h.deliver("ctrl", "audio\tenabled\t10", false);
  h.deliver("ctrl", "pong", false);
  EXPECT_EQ(h.sent_texts("ctrl").size(), before);
  h.deliver("ctrl", "audio\tenabled\t0", false);
  h.deliver("ctrl", "ping", false);
  auto sent = h.sent_texts("ctrl");
  EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
            (std::vector<std::string>{"audio\tstate\t0\t0", "pong"}));

  h.deliver("ctrl", "quality\tcap\tlan_v1", false);
  h.deliver("ctrl", "quality\tcap\tlan_v1x", false);
  h.deliver("ctrl", "display\tlist", false);
  EXPECT_EQ(h.snapshot(h.texts), (std::vector<std::string>{"quality\tcap\tlan_v1x", "display\tlist"}));
  EXPECT_EQ(h.snapshot(h.events).back(), "lan_capable");

  // A second "ctrl" from the peer is ignored; the first keeps working.
  h.on_engine_thread([&] {
    auto c = std::make_shared<FakeDataChannel>("ctrl");
    h.transport().observer_.on_data_channel(c);
  });
  EXPECT_EQ(m1_send_control(h.engine, "x", 1), 1);
  EXPECT_EQ(h.sent_texts("ctrl").back(), "x");
}

TEST(EngineChannels, ControlTextLimits) {
  Harness h(true);
  h.open_remote_channels();
  EXPECT_EQ(m1_send_control(h.engine, "early", 5), 0);  // ctrl not open yet
  h.set_state("ctrl", DataChannelState::Open);
  const std::string max(131072, 'a'), over(131073, 'a');
  EXPECT_EQ(m1_send_control(h.engine, max.data(), max.size()), 1);
  EXPECT_EQ(m1_send_control(h.engine, over.data(), over.size()), 0);
  EXPECT_EQ(m1_send_control(h.engine, "", 0), 0);
  EXPECT_EQ(m1_send_control(h.engine, nullptr, 3), 0);
  EXPECT_EQ(m1_send_control(nullptr, "a", 1), 0);
  EXPECT_EQ(h.sent_texts("ctrl").back().size(), 131072u);
}

TEST(EngineChannels, ViewerHandshakeConvertsMovesAndHostHealthStops) {
  Harness h(false);
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  EXPECT_EQ(h.sent_texts("ctrl"), std::vector<std::string>{"quality\tcap\tlan_v1"});
  const std::string move = record(1, 10, 12, 100, 200);
  EXPECT_EQ(m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(move.data()), 12), 1);
  h.settle();
  ASSERT_EQ(h.sent_binary("input_fast").size(), 1u);
  h.deliver("ctrl", "desktop_input\tv2\tack", false);  // not offered: ignored
  h.deliver("ctrl", "desktop_input\tv2\thost", false);
  h.deliver("ctrl", "desktop_input\tv2\tack", false);
  EXPECT_EQ(h.sent_texts("ctrl").back(), "desktop_input\tv2\tviewer");
  EXPECT_EQ(m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(move.data()), 12), 1);
  h.settle();
  auto reliable = h.sent_binary("input_reliable");
  ASSERT_EQ(reliable.size(), 1u);
  EXPECT_EQ(reliable[0].size(), 20u);
  EXPECT_EQ(reliable[0][2], 14);
  EXPECT_EQ(reliable[0].substr(4, 8), move.substr(4, 8));

  // Wrong magic or size/kind mismatch is refused.
  std::string bad = move;
  bad[0] = 0;
  EXPECT_EQ(m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(bad.data()), 12), 0);
  const std::string key12 = record(7, 11, 12);
  EXPECT_EQ(m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(key12.data()), 12), 0);

  h.deliver("ctrl", "ping", false);
  EXPECT_EQ(h.snapshot(h.texts), std::vector<std::string>{"ping"});
  h.deliver("ctrl", "host_health\tcapture_failed", false);
  EXPECT_TRUE(Access::stopped(h.engine));
}

// The viewer reports a health failure as a diagnostic; only the host writes it as an output line.
TEST(EngineChannels, ViewerHealthFailureIsADiagnosticNotAnOutputLine) {
  std::mutex lock;
  std::vector<std::string> diagnostics;
  set_log_capture([&](const LogRecord& r) {
    std::lock_guard guard(lock);
    diagnostics.emplace_back(r.text);
  });
  {
    Harness h(false);
    for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
    h.deliver("ctrl", "host_health\tencoder_failed", false);
    EXPECT_TRUE(Access::stopped(h.engine));
    for (const auto& line : h.snapshot(h.out))
      EXPECT_EQ(line.find("rtc_desktop_health_failed"), std::string::npos) << line;
  }
  set_log_capture(nullptr);
  EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), "rtc_desktop_health_failed reason=host_encoder_failed"),
            diagnostics.end());
}

TEST(EngineChannels, AudioEnabledRequests) {
  Harness viewer(false);
  EXPECT_EQ(m1_set_audio_enabled(viewer.engine, 0), 1);  // ctrl not open: nothing to tell
  viewer.set_state("ctrl", DataChannelState::Open);
  EXPECT_EQ(m1_set_audio_enabled(viewer.engine, 0), 1);
  EXPECT_EQ(m1_set_audio_enabled(viewer.engine, 7), 1);
  auto sent = viewer.sent_texts("ctrl");
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
            (std::vector<std::string>{"audio\tenabled\t0", "audio\tenabled\t1"}));
  viewer.on_engine_thread([&] { viewer.channel("ctrl").refuse_sends = true; });
  EXPECT_EQ(m1_set_audio_enabled(viewer.engine, 1), 0);
  // The viewer drops the request text itself; the host answers it with its audio state.
  viewer.deliver("ctrl", "audio\tenabled\t1", false);
  EXPECT_TRUE(viewer.snapshot(viewer.texts).empty());
  EXPECT_EQ(m1_set_audio_enabled(nullptr, 1), 0);

  Harness host(true);
  EXPECT_EQ(m1_set_audio_enabled(host.engine, 0), 1);
}

TEST(EngineChannels, WindowsWheelConversionKeepsRemainder) {
  ::setenv("M1_REMOTE_PLATFORM", "windows", 1);
  Harness h(false);
  ::unsetenv("M1_REMOTE_PLATFORM");
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string wheel = record(13, 100 + 2 * i, 20, 10, 20, 5);
    EXPECT_EQ(m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(wheel.data()), 20), 1);
    h.settle();
  }
  EXPECT_EQ(h.sent_binary("input_fast").size(), 3u);
  auto reliable = h.sent_binary("input_reliable");
  ASSERT_EQ(reliable.size(), 1u);
  EXPECT_EQ(reliable[0][2], 6);
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint8_t>(reliable[0][8]) | (static_cast<uint8_t>(reliable[0][9]) << 8)),
            -1);
  EXPECT_EQ(reliable[0][4], static_cast<char>(104));
}

TEST(EngineChannels, FullViewerQueueTurnsKeyUpIntoReleaseAllAndRefusesKeyDown) {
  Harness h(false);
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  auto send = [&](const std::string& r) {
    return m1_send_input(h.engine, reinterpret_cast<const uint8_t*>(r.data()), r.size());
  };
  // Holds the engine thread so the queue cannot drain while it fills.
  auto hold = [&] {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    Access::thread(h.engine).post([released] { released.wait(); });
    return release;
  };
  auto release = hold();
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(send(record(2, i, 20)), 1);
  EXPECT_EQ(send(record(8, 200, 20)), 1);  // key-up on a full queue: becomes release-all
  for (uint32_t i = 0; i < 127; ++i) ASSERT_EQ(send(record(2, 300 + i, 20)), 1);
  release->set_value();
  h.settle();
  auto reliable = h.sent_binary("input_reliable");
  ASSERT_EQ(reliable.size(), 128u);
  EXPECT_EQ(reliable[0][2], 11);
  EXPECT_EQ(reliable[0][4], static_cast<char>(200));
  EXPECT_FALSE(Access::stopped(h.engine));

  release = hold();
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(send(record(2, 600 + i, 20)), 1);
  EXPECT_EQ(send(record(1, 900, 12)), 0);  // a move on a full queue is refused without ending anything
  EXPECT_EQ(send(record(7, 901, 20)), 0);  // key-down on a full queue: refused
  release->set_value();
  h.settle();
  EXPECT_TRUE(Access::stopped(h.engine));  // the refused record ends the session at the next pump
  EXPECT_EQ(h.sent_binary("input_reliable").size(), 128u);
}

// A blocking call whose task the stopping thread drops ends with no result, never with an
// exception; a call that ran gives its result; a task that throws gives none.
TEST(EngineTeardown, BlockingCallsRacingThreadStopEndWithoutResult) {
  for (int round = 0; round < 200; ++round) {
    TaskThread thread;
    ASSERT_TRUE(thread.start());
    std::atomic<int> ran{0}, dropped{0}, wrong{0};
    std::latch calling(1);
    std::thread caller([&] {
      bool first = true;
      for (;;) {
        const auto result = thread.invoke([] { return 7; });
        if (first) calling.count_down();
        first = false;
        if (!result) {
          ++dropped;
          break;
        }
        if (*result != 7) ++wrong;
        ++ran;
      }
      // Once stopped, nothing runs any more.
      if (thread.invoke([] {}) || thread.invoke([] { return 1; })) ++wrong;
    });
    calling.wait();
    thread.stop();
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(dropped.load(), 1);
  }
  TaskThread thread;
  ASSERT_TRUE(thread.start());
  EXPECT_FALSE(thread.invoke([]() -> int { throw std::runtime_error("task failed"); }).has_value());
  EXPECT_EQ(thread.invoke([] { return 3; }), std::optional<int>(3));
}

// Program threads may still be calling in while the engine is destroyed. Every such call returns
// (its work done, or its failure value) and none may end the process; once m1_destroy has
// returned, calls with the old handle fail without touching the engine.
TEST(EngineTeardown, EntryPointsRacingDestroyReturnTheirFailureValue) {
  const std::string move = record(1, 1, 12, 5, 5);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Harness h(false);
    ASSERT_NE(h.engine, nullptr);
    for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
    M1Engine* engine = h.engine;
    std::atomic<bool> destroyed{false}, stop{false};
    std::atomic<int> late_successes{0};
    std::latch calling(3), called_late(3);
    auto racer = [&](auto call) {
      return std::thread([&, call] {
        bool first = true, first_late = true;
        while (!stop) {
          const bool late = destroyed;
          const int result = call();
          if (first) calling.count_down();
          first = false;
          if (!late) continue;
          if (result != 0) ++late_successes;
          if (first_late) called_late.count_down();
          first_late = false;
        }
      });
    };
    std::thread threads[] = {
        racer([&] { return m1_send_control(engine, "racing", 6); }),
        racer([&] { return m1_send_input(engine, reinterpret_cast<const uint8_t*>(move.data()), move.size()); }),
        racer([&] {
          m1_request_stop(engine);
          return m1_set_audio_enabled(engine, 1);
        }),
    };
    calling.wait();
    m1_destroy(engine);
    h.engine = nullptr;
    destroyed = true;
    called_late.wait();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(late_successes.load(), 0);
  }
}

}  // namespace
}  // namespace m1::testing
