// Snapshot, statistics and the diagnostics package through the exports of the dlopen-ed test
// library, as a host program asks for them: the values before anything was loaded, the media
// information a load brings and a stop takes away, the process-wide log lines (bounded in count
// and in bytes, shared by every player) and answers while the control thread is busy.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "player_host.h"

namespace {
namespace diagnostics_abi {

using namespace player_host;
using PS = pl::PlaybackState;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

constexpr const char* kCjk = "\xE6\xBC\xA2";  // three bytes

// 2 s of 320x240 H.264 in Matroska with two chapters.
std::filesystem::path chapters_fixture() {
  const auto meta = text_fixture("chapters.ffmeta",
                                 ";FFMETADATA1\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=800\ntitle=Opening\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=800\nEND=2000\ntitle=\xE6\x9C\xAC\xE7\xB7\xA8\n");
  auto p = testing_support::ffmpegFixture(fixture_dir(), "chapters.mkv",
                                          {"-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=size=320x240:rate=25",
                                           "-i",
                                           meta.string(),
                                           "-map",
                                           "0:v",
                                           "-map_chapters",
                                           "1",
                                           "-t",
                                           "2",
                                           "-c:v",
                                           "libx264",
                                           "-g",
                                           "25",
                                           "-preset",
                                           "veryfast",
                                           "-pix_fmt",
                                           "yuv420p"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make chapters.mkv";
  return p;
}

pl::PlayerSnapshot initial_snapshot() {
  pl::PlayerSnapshot s;
  s.state = PS::Idle;
  s.volume = 1.0f;
  return s;
}

// The control round counts its real-time timeouts from the start: the one figure an idle player
// moves by itself.
pl::PlaybackStats initial_stats(uint64_t control_timeout_wakeups) {
  pl::PlaybackStats s;
  s.decode_mode = "software";
  s.edr_headroom = 1.0;
  s.active_quality_preset = pl::QualityPreset::Balanced;
  s.control_timeout_wakeups = control_timeout_wakeups;
  return s;
}

pl::PlaybackStats without_wakeups(pl::PlaybackStats s) {
  s.control_timeout_wakeups = 0;
  return s;
}

Json json_of(Player& p) {
  auto text = p.export_diagnostics_json();
  if (auto* e = std::get_if<pl::PlayerError>(&text)) {
    ADD_FAILURE() << "export_diagnostics_json: " << describe(*e);
    return Json();
  }
  return Json::parse(std::get<std::string>(text));
}

// Every byte belongs to a whole UTF-8 character.
bool whole_characters(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The lines of one target, without their time.
Strings lines_of(const Strings& logs, const std::string& target) {
  Strings out;
  for (const auto& line : logs) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const auto level_end = line.find(' ', space + 1);
    if (line.compare(level_end + 1, target.size() + 1, target + " ") == 0) out.push_back(line.substr(space + 1));
  }
  return out;
}

bool has_line(const Strings& logs, const std::string& target, const std::string& tail) {
  const auto lines = lines_of(logs, target);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.size() >= tail.size() && l.ends_with(tail); });
}

TEST(PlayerRecordsAbi, AfterNewSnapshotStatsAndReportHoldTheInitialValues) {
  RecordingListener l;
  auto p = Player::create(l);
  EXPECT_EQ(p.snapshot(), initial_snapshot());
  const auto stats = p.stats();
  EXPECT_EQ(stats, initial_stats(stats.control_timeout_wakeups));

  const auto report = p.export_diagnostics();
  EXPECT_EQ(report.versions, core_versions());
  EXPECT_EQ(report.versions.zandrel_version, "0.1.0");
  EXPECT_FALSE(report.versions.ffmpeg_version.empty());
  EXPECT_FALSE(report.versions.libplacebo_version.empty());
  EXPECT_EQ(report.system, "linux x86_64");
  EXPECT_EQ(report.media_info, std::nullopt);
  EXPECT_EQ(report.stats, initial_stats(report.stats.control_timeout_wakeups));

  const Json j = json_of(p);
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"versions", "system", "media_info", "stats", "logs"}));
  EXPECT_EQ(j["versions"]["ffmpeg_version"], report.versions.ffmpeg_version);
  EXPECT_EQ(j["versions"]["libplacebo_version"], report.versions.libplacebo_version);
  EXPECT_EQ(j["versions"]["zandrel_version"], "0.1.0");
  EXPECT_EQ(j["system"], "linux x86_64");
  EXPECT_TRUE(j["media_info"].is_null());
  EXPECT_TRUE(j["stats"]["enhancement"].is_null());
  EXPECT_TRUE(j["stats"]["video_codec"].is_null());
  EXPECT_EQ(j["stats"]["decode_mode"], "software");
  EXPECT_EQ(j["stats"]["edr_headroom"], 1.0);
  EXPECT_EQ(j["stats"]["active_quality_preset"], "Balanced");
  EXPECT_TRUE(j["logs"].is_array());
}

TEST(PlayerDiagnosticsAbi, TheLogKeepsTheLast2000LinesOldestFirst) {
  RecordingListener l;
  auto p = Player::create(l);  // the first player makes the ring the library log's subscriber
  // Its first state change is logged before the listener hears of it: after that, not among ours.
  ASSERT_TRUE(l.wait_state(PS::Idle)) << joined(l.described());
  const std::string target = "zandrel::diagnostics_ring_test";
  const char* levels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(log_line(static_cast<uint8_t>(i % 5 + 1), target, "event " + std::to_string(i),
                       {int_field("i", i), bool_field("odd", i % 2 == 1), float_field("ratio", 0.1f)}),
              "");
  }
  const auto report = p.export_diagnostics();
  ASSERT_EQ(report.logs.size(), 2000u);
  // The player's own threads may log meanwhile; the test's lines are the newest run of the ring.
  const auto mine = lines_of(report.logs, target);
  ASSERT_GE(mine.size(), 1900u);
  const int first = 2500 - static_cast<int>(mine.size());
  for (size_t n = 0; n < mine.size(); ++n) {
    const int i = first + static_cast<int>(n);
    ASSERT_EQ(mine[n], std::string(levels[i % 5]) + " " + target + " message=event " + std::to_string(i) +
                           " i=" + std::to_string(i) + " odd=" + (i % 2 ? "true" : "false") + " ratio=0.1")
        << n;
  }
  EXPECT_EQ(lines_of({report.logs.back()}, target).size(), 1u) << report.logs.back();
  for (const auto& line : report.logs) {
    const auto ms = line.substr(0, line.find(' '));
    ASSERT_FALSE(ms.empty()) << line;
    ASSERT_TRUE(std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; })) << line;
  }
}

TEST(PlayerDiagnosticsAbi, ALongCjkMessageIsCutOnACharacterBoundaryAndLosesTheLaterFields) {
  RecordingListener l;
  auto p = Player::create(l);
  const std::string target = "zandrel::diagnostics_cut_test";
  std::string message = "a";
  while (message.size() < 10000) message += kCjk;
  ASSERT_EQ(message.size(), 10000u);
  ASSERT_EQ(log_line(2, target, message, {int_field("after", 1), text_field("tail", "t")}), "");

  const auto report = p.export_diagnostics();
  const auto it = std::find_if(report.logs.rbegin(), report.logs.rend(),
                               [&](const std::string& s) { return !lines_of({s}, target).empty(); });
  ASSERT_NE(it, report.logs.rend());
  const std::string& line = *it;
  EXPECT_LE(line.size(), 4096u);
  EXPECT_GT(line.size(), 4096u - 3);
  EXPECT_TRUE(whole_characters(line));
  const std::string head = " WARN " + target + " message=a" + kCjk;
  EXPECT_EQ(line.substr(line.find(' '), head.size()), head);
  EXPECT_EQ(line.find("after="), std::string::npos);
  EXPECT_EQ(line.find("tail="), std::string::npos);
  // The JSON text carries the same line.
  const Json j = json_of(p);
  const auto logs = j["logs"].get<Strings>();
  EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end());
}

TEST(PlayerDiagnosticsAbi, MediaInfoIsAbsentBeforeALoadSetOnceReadyAndAbsentAgainAfterStop) {
  const auto mkv = chapters_fixture();
  RecordingListener l;
  std::atomic<Player*> inside{nullptr};
  std::optional<pl::DiagnosticsReport> seen_inside;
  std::optional<pl::PlayerSnapshot> snapshot_inside;
  // Asked from inside the listener's call, on the event thread: the media is already recorded.
  l.set_hook([&](const Call& c) {
    Player* p = inside.load();
    if (p && c.is_event && std::holds_alternative<pl::PlayerEvent::MediaInfoReady>(c.event.value)) {
      seen_inside = p->export_diagnostics();
      snapshot_inside = p->snapshot();
      (void)p->stats();
    }
  });
  auto p = Player::create(l);
  EXPECT_EQ(p.export_diagnostics().media_info, std::nullopt);
  EXPECT_TRUE(json_of(p)["media_info"].is_null());

  inside = &p;
  ASSERT_EQ(describe(p.load(mkv.string())), "none");
  ASSERT_TRUE(l.wait_state(PS::Ready)) << joined(l.described());
  const auto infos = l.events_of<pl::PlayerEvent::MediaInfoReady>();
  ASSERT_EQ(infos.size(), 1u);
  const pl::MediaInfo& info = infos[0].info;
  EXPECT_EQ(info.path, mkv.string());
  ASSERT_EQ(info.chapters.size(), 2u);
  EXPECT_EQ(info.chapters[0].title, "Opening");
  EXPECT_EQ(info.chapters[1].title, "\xE6\x9C\xAC\xE7\xB7\xA8");
  EXPECT_EQ(info.chapters[1].start_ms, 800);

  ASSERT_TRUE(seen_inside.has_value());
  EXPECT_EQ(seen_inside->media_info, info);
  ASSERT_TRUE(snapshot_inside.has_value());
  EXPECT_EQ(p.export_diagnostics().media_info, info);
  const Json ready = json_of(p);
  EXPECT_EQ(ready["media_info"]["path"], mkv.string());
  EXPECT_EQ(ready["media_info"]["duration_ms"], info.duration_ms.value_or(-1));
  ASSERT_EQ(ready["media_info"]["chapters"].size(), 2u);
  EXPECT_EQ(ready["media_info"]["chapters"][1]["title"], "\xE6\x9C\xAC\xE7\xB7\xA8");
  EXPECT_EQ(ready["media_info"]["chapters"][1]["start_ms"], 800);
  EXPECT_EQ(ready["media_info"]["chapters"][1]["end_ms"], info.chapters[1].end_ms);

  const size_t before_stop = l.events().size();
  p.stop();
  ASSERT_TRUE(l.wait_state(PS::Idle, before_stop)) << joined(l.described());
  EXPECT_EQ(p.export_diagnostics().media_info, std::nullopt);
  EXPECT_TRUE(json_of(p)["media_info"].is_null());
  EXPECT_EQ(p.snapshot().state, PS::Idle);
  inside = nullptr;
}

TEST(PlayerDiagnosticsAbi, TwoPlayersShareTheLogButEachReportsItsOwnMediaAndStatistics) {
  const auto mkv = chapters_fixture();
  RecordingListener la, lb;
  auto a = Player::create(la);
  auto b = Player::create(lb);
  ASSERT_EQ(describe(a.load(mkv.string())), "none");
  ASSERT_TRUE(la.wait_state(PS::Ready)) << joined(la.described());
  const std::string target = "zandrel::diagnostics_shared_test";
  ASSERT_EQ(log_line(3, target, "from the host", {text_field("who", "both")}), "");

  const auto ra = a.export_diagnostics();
  const auto rb = b.export_diagnostics();
  for (const auto* r : {&ra, &rb}) {
    EXPECT_TRUE(has_line(r->logs, target, "message=from the host who=\"both\""));
    // A's event thread logged its media; B's report holds that line too.
    EXPECT_TRUE(has_line(r->logs, "zandrel::player",
                         "message=media ready duration_ms=" +
                             std::to_string(ra.media_info ? ra.media_info->duration_ms.value_or(0) : 0) +
                             " chapters=2"));
  }
  ASSERT_TRUE(ra.media_info.has_value());
  EXPECT_EQ(ra.media_info->path, mkv.string());
  EXPECT_EQ(rb.media_info, std::nullopt);
  EXPECT_EQ(without_wakeups(ra.stats), without_wakeups(a.stats()));
  EXPECT_EQ(without_wakeups(rb.stats), initial_stats(0));
  EXPECT_TRUE(json_of(b)["media_info"].is_null());
  EXPECT_EQ(json_of(a)["media_info"]["path"], mkv.string());
}

// The exports read shared records only: they answer while the control thread waits in the host's
// read_at, and releasing the player then cancels the read and ends every thread.
TEST(PlayerDiagnosticsAbi, AnswersWhileTheControlThreadIsHeldInAHostRead) {
  const auto mp4 = mp4_fixture();
  const auto baseline = thread_baseline();
  {
    auto src = HostSource::from_file(mp4);
    RecordingListener l;
    auto p = Player::create(l);
    ASSERT_TRUE(hold_in_read(p, src, "main.mp4"));
    ASSERT_TRUE(l.wait_state(PS::Loading));

    EXPECT_EQ(p.snapshot().state, PS::Loading);
    EXPECT_EQ(without_wakeups(p.stats()), initial_stats(0));
    const auto report = p.export_diagnostics();
    EXPECT_EQ(report.media_info, std::nullopt);
    EXPECT_EQ(report.system, "linux x86_64");
    EXPECT_TRUE(json_of(p)["media_info"].is_null());

    p.release();
    EXPECT_TRUE(src.wait_cancels());
    EXPECT_TRUE(l.wait_freed());
    EXPECT_TRUE(src.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

}  // namespace diagnostics_abi
}  // namespace
