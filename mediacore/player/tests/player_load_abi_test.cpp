// Loads through the exports of the dlopen-ed test library, as a host program makes them: a local
// MP4 with and without the test surface, sources that cannot be played, the same file over nginx,
// over loopback TLS and through the host's own read_at, and the path MediaInfoReady reports.
#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

#include "common/test_ca.h"
#include "http_peer/http_peer.h"
#include "player_host.h"

namespace {
namespace player_load_abi_test {

using namespace player_host;
using PS = pl::PlaybackState;
using Strings = std::vector<std::string>;

// One 25 ms step of the rig's clock, then a wait until the control thread has been round twice
// more: the second round began after one that read the moved clock, so no step is ever skipped.
// The statistics tell nobody when they change, so the wait looks at them between short waits on
// the listener.
void step(Rig& rig, Player& p, RecordingListener& l) {
  rig.advance(25);
  l.set_stamp(rig.elapsed_ms());
  const uint64_t from = p.stats().control_timeout_wakeups;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t calls = l.size();
    l.wait_for([&](const std::vector<Call>& c) { return c.size() > calls; }, 5ms);
    if (p.stats().control_timeout_wakeups >= from + 2) return;
  }
  ADD_FAILURE() << "the control thread did not come round after the clock moved";
}

// Steps until `done` holds (false after `max_steps`).
bool step_until(Rig& rig, Player& p, RecordingListener& l, const std::function<bool()>& done, int max_steps = 1000) {
  for (int i = 0; i < max_steps && !done(); ++i) step(rig, p, l);
  return done();
}

bool has(const Strings& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(PlayerProbe, RefusesOptionsItCannotStandFor) {
  pp::RigOptions bad_thread;
  bad_thread.failing_thread = "zandrel-video";
  EXPECT_EQ(rig_error(bad_thread), "unknown player thread: zandrel-video");
  pp::RigOptions good;
  good.failing_thread = "zandrel-events";
  EXPECT_EQ(rig_error(good), "");

  EXPECT_EQ(log_line(0, "probe", "m"), "log level must be 1 to 5, not 0");
  EXPECT_EQ(log_line(6, "probe", "m"), "log level must be 1 to 5, not 6");
  pp::ProbeLogField empty;
  empty.name = "x";
  EXPECT_EQ(log_line(3, "probe", "m", {empty}), "log field x has no value");
  EXPECT_EQ(log_line(3, "probe", "m", {int_field("n", 3), bool_field("b", true), float_field("f", 0.1f)}), "");
}

TEST(PlayerLoad, AFileWithoutASurfaceIsOpenedAndReportedInOrderOnTheEventThread) {
  const auto mp4 = mp4_fixture();
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_EQ(describe(p.load(mp4.string())), "none");
  ASSERT_TRUE(l.wait_state(PS::Ready)) << joined(l.described());
  EXPECT_EQ(l.flow(), (Strings{"Idle", "Loading", "MediaInfoReady", "TracksChanged", "Ready"}))
      << joined(l.described());

  const auto infos = l.events_of<pl::PlayerEvent::MediaInfoReady>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].info.path, mp4.string());
  ASSERT_TRUE(infos[0].info.duration_ms);
  EXPECT_NEAR(static_cast<double>(*infos[0].info.duration_ms), 4000.0, 100.0);
  const auto tracks = l.events_of<pl::PlayerEvent::TracksChanged>().at(0).tracks;
  size_t videos = 0, audios = 0;
  for (const auto& t : tracks) {
    if (t.kind == pl::TrackKind::Video) ++videos;
    if (t.kind == pl::TrackKind::Audio) ++audios;
  }
  EXPECT_EQ(videos, 1u);
  EXPECT_EQ(audios, 1u);
  for (const auto& c : l.calls()) EXPECT_EQ(c.thread, "zandrel-events");
}

TEST(PlayerLoad, ABlankLocatorIsRefusedAtOnceAndQueuesNothing) {
  RecordingListener l;
  auto p = Player::create(l);
  for (const char* uri : {"", "  ", "\t \n"}) {
    EXPECT_EQ(describe(p.load(uri)), "Source: file path is empty") << "[" << uri << "]";
    EXPECT_EQ(describe(p.load_with_options(source(uri), {})), "Source: file path is empty");
    EXPECT_EQ(describe(p.load_with_presentation_tag(source(uri), {}, 7)), "Source: file path is empty");
  }
  // The only load the control thread hears of is the next one.
  ASSERT_EQ(describe(p.load((fixture_dir() / "missing.mp4").string())), "none");
  ASSERT_TRUE(l.wait_event([](const pl::PlayerEvent& e) { return describe(e).rfind("Error(", 0) == 0; }));
  const auto flow = l.flow();
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "Loading"), 1) << joined(l.described());
}

TEST(PlayerLoad, WhatCannotBePlayedEndsInAnErrorEventWithTheSourcesText) {
  const struct {
    const char* name;
    std::string uri;
    std::string error;
  } cases[] = {
      {"missing file", (fixture_dir() / "missing.mp4").string(), "Source: I/O error: No such file or directory"},
      {"a text file", text_fixture("notes.txt", "Just some words, not a medium.\n").string(),
       "Format: Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_EQ(describe(p.load(c.uri)), "none") << c.name;
    ASSERT_TRUE(l.wait_event([](const pl::PlayerEvent& e) { return describe(e).rfind("Error(", 0) == 0; }))
        << c.name << ": " << joined(l.described());
    const auto errors = l.events_of<pl::PlayerEvent::Error>();
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(describe(errors[0].error), c.error) << c.name;
    EXPECT_FALSE(has(l.flow(), "MediaInfoReady")) << c.name << ": " << joined(l.described());
  }
}

struct SurfaceCase {
  const char* name;
  bool threaded_host;  // ticks on the host's own thread
  bool audio;          // with the null audio output on the stepped clock
};

void play_on_surface(const SurfaceCase& c, const std::filesystem::path& mp4) {
  SCOPED_TRACE(c.name);
  Rig rig;
  RecordingListener l;
  auto p = rig.new_player(l);
  auto o = surface_options();
  o.threaded_host = c.threaded_host;
  o.audio = c.audio;
  ASSERT_EQ(describe(rig.attach_surface(p, o)), "none");
  ASSERT_EQ(describe(p.load(mp4.string())), "none");
  ASSERT_TRUE(step_until(rig, p, l, [&] { return has(l.flow(), "Playing"); })) << joined(l.described());
  const auto flow = l.flow();
  const Strings start(flow.begin(), std::find(flow.begin(), flow.end(), "Playing") + 1);
  EXPECT_EQ(start, (Strings{"Idle", "Loading", "MediaInfoReady", "TracksChanged", "Ready", "VideoSizeChanged",
                            "TracksChanged", "Playing"}))
      << joined(l.described());
  // The session's tracks: its video stream is selected, and its audio stream when it has audio.
  const auto lists = l.events_of<pl::PlayerEvent::TracksChanged>();
  ASSERT_EQ(lists.size(), 2u);
  for (const auto& t : lists[1].tracks) {
    if (t.kind == pl::TrackKind::Video) {
      EXPECT_TRUE(t.selected) << t.label;
    }
    if (t.kind == pl::TrackKind::Audio) {
      EXPECT_EQ(t.selected, c.audio) << t.label;
    }
  }
  const auto sizes = l.events_of<pl::PlayerEvent::VideoSizeChanged>();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes[0].width, 320u);
  EXPECT_EQ(sizes[0].height, 240u);

  // Positions while playing: one per 100 ms of the stepped clock at the earliest, each late by
  // less than one step of it.
  const size_t from = l.positions().size();
  ASSERT_TRUE(step_until(
      rig, p, l, [&] { return l.positions().size() >= from + 6; }, 200));
  const auto stamps = l.position_stamps();
  for (size_t i = from + 1; i < stamps.size(); ++i) {
    const int64_t gap = stamps[i] - stamps[i - 1];
    EXPECT_GE(gap, 100) << "positions at " << stamps[i - 1] << " and " << stamps[i] << " ms";
    EXPECT_LE(gap, 125) << "positions at " << stamps[i - 1] << " and " << stamps[i] << " ms";
  }
  const auto report = rig.surface();
  EXPECT_TRUE(report.attached);
  EXPECT_EQ(report.vsync_sources, 1u);
  EXPECT_GT(report.pushed_frames, 0u);
  EXPECT_TRUE(report.shown_pts.has_value());
  for (const auto& call : l.calls()) EXPECT_EQ(call.thread, "zandrel-events");

  // Released while playing: the player lets the listener go.
  p.release();
  EXPECT_TRUE(l.wait_freed());
}

TEST(PlayerLoad, OnTheTestSurfaceTheMediaPlaysAndPositionsFollowTheSteppedClock) {
  const auto mp4 = mp4_fixture();
  const auto baseline = thread_baseline();
  for (const SurfaceCase& c : {SurfaceCase{"ticks from the test, no audio", false, false},
                               SurfaceCase{"ticks on the host's thread, null audio output", true, true}}) {
    play_on_surface(c, mp4);
    // Every thread of the player, its session and the host ended.
    EXPECT_TRUE(threads_back_to(baseline)) << c.name;
  }
}

// A load that reaches the same medium another way: Ready, with the path MediaInfoReady reports.
void expect_ready(const std::string& name, const std::function<std::optional<pl::PlayerError>(Player&)>& load,
                  const std::string& path) {
  RecordingListener l;
  auto p = Player::create(l);
  ASSERT_EQ(describe(load(p)), "none") << name;
  ASSERT_TRUE(l.wait_event([](const pl::PlayerEvent& e) {
    auto* s = std::get_if<pl::PlayerEvent::StateChanged>(&e.value);
    return describe(e).rfind("Error(", 0) == 0 || (s && s->state == PS::Ready);
  })) << name;
  EXPECT_EQ(l.flow(), (Strings{"Idle", "Loading", "MediaInfoReady", "TracksChanged", "Ready"}))
      << name << ": " << joined(l.described());
  const auto infos = l.events_of<pl::PlayerEvent::MediaInfoReady>();
  ASSERT_EQ(infos.size(), 1u) << name;
  EXPECT_EQ(infos[0].info.path, path) << name;
  EXPECT_NEAR(static_cast<double>(infos[0].info.duration_ms.value_or(0)), 4000.0, 100.0) << name;
}

TEST(PlayerLoad, TheSameMediumOverNginxALocalNameWithAQuestionMarkAndTheHostsReadAt) {
  const auto mp4 = mp4_fixture();
  testing_support::TempDir root("player-nginx");
  std::filesystem::copy_file(mp4, root / "main.mp4");
  testing_support::NginxPeer nginx(root.path());
  ASSERT_EQ(nginx.error(), "");
  const std::string url = nginx.url("/main.mp4");
  expect_ready(
      "nginx", [&](Player& p) { return p.load(url); }, url);

  const auto odd = copy_fixture(mp4, "a?b.mkv");
  expect_ready(
      "a local name with a question mark", [&](Player& p) { return p.load(odd.string()); }, odd.string());

  HostSource host = HostSource::from_file(mp4);
  expect_ready(
      "the host's read_at", [&](Player& p) { return p.load_custom(host, "main.mp4"); }, "main.mp4");
  EXPECT_GT(host.reads(), 0u);
  EXPECT_TRUE(host.wait_freed()) << "the player lets the host's source go when it is released";
}

TEST(PlayerLoad, AnHttpsLocatorIsReportedWithoutItsQueryAndFragment) {
  const auto mp4 = mp4_fixture();
  std::ifstream in(mp4, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ca = testing_support::TestCa::generate();
  trust_certificate(ca.caCertificatePem);
  testing_support::HttpPeer peer(
      [&](const testing_support::PeerRequest& r) { return testing_support::serve_bytes(data, r); },
      std::make_pair(ca.serverCertificatePem, ca.serverKeyPem));
  const std::string reported = peer.url("/a.mp4");
  ASSERT_EQ(reported.rfind("https://", 0), 0u) << reported;
  // The scheme in capitals is cut the same way, and reported as the URL reader writes it.
  std::string base = reported;
  std::transform(base.begin(), base.begin() + 5, base.begin(), [](unsigned char ch) { return std::toupper(ch); });
  expect_ready(
      "https with a query and a fragment", [&](Player& p) { return p.load(base + "?s#t"); }, reported);
  ASSERT_GT(peer.request_count(), 0u);
  EXPECT_EQ(peer.requests()[0].target, "/a.mp4?s") << "the query reaches the server; the fragment does not";
}

}  // namespace player_load_abi_test
}  // namespace
