// The store's records on a real file: watch progress and history, settings, playlists, and the
// local file fingerprint against an independent SHA-256.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/temp_dir.h"
#include "store_test_support.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/store.h"

namespace st = zandrel::storage;
using store_test::failure_of;
using store_test::Raw;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class StoreRecordsTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "media.db";
  std::shared_ptr<st::Store> store_ = st::Store::open(db_.string());

  st::WatchProgress entry(const std::string& key, int64_t position = 1000) {
    st::WatchProgress p;
    p.identity_key = key;
    p.path = "/media/" + key + ".mkv";
    p.position_ms = position;
    return p;
  }
};

TEST_F(StoreRecordsTest, RecordingAppliesThePositionFinishAndDelayRules) {
  struct Case {
    int64_t position;
    std::optional<int64_t> duration;
    bool finished;
    int64_t audio_delay;
    int64_t stored_position;
    bool stored_finished;
    int64_t stored_audio_delay;
  };
  const std::vector<Case> cases = {
      {-500, std::nullopt, false, 0, 0, false, 0},
      {950, 1000, false, 5000, 950, true, 2000},
      {949, 1000, false, -2500, 949, false, -2000},
      {900, 0, false, 1999, 900, false, 1999},
      {kMax, std::nullopt, false, 0, kMax, false, 0},
      {0, 1000, true, 0, 0, true, 0},  // a given finish stays
      {kMax, 100, false, 0, kMax, true, 0},
      // The 95 % boundary of the largest duration, exact in 128 bits.
      {8762203435012037017, kMax, false, 0, 8762203435012037017, true, 0},
      {8762203435012037016, kMax, false, 0, 8762203435012037016, false, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto e = entry("k" + std::to_string(i), c.position);
    e.duration_ms = c.duration;
    e.finished = c.finished;
    e.audio_delay_ms = c.audio_delay;
    e.sub_delay_ms = 10000;
    st::record_progress(*store_, e);
    auto got = st::get_progress(*store_, e.identity_key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->position_ms, c.stored_position);
    EXPECT_EQ(got->duration_ms, c.duration);
    EXPECT_EQ(got->finished, c.stored_finished);
    EXPECT_EQ(got->audio_delay_ms, c.stored_audio_delay);
    EXPECT_EQ(got->sub_delay_ms, 10000);
  }
}

TEST_F(StoreRecordsTest, TracksAreStoredAsCompactJsonAndReadBackEqual) {
  auto e = entry("tracks");
  e.audio_track = st::TrackPreference{"en", "Main \"mix\"\n\x01", "aac", -3};
  e.subtitle_track = st::TrackPreference{std::nullopt, "Signs", std::nullopt, std::nullopt};
  st::record_progress(*store_, e);
  Raw r(db_);
  EXPECT_EQ(r.rows("SELECT audio_track FROM watch_progress"),
            "{\"language\":\"en\",\"title\":\"Main \\\"mix\\\"\\n\\u0001\",\"codec\":\"aac\",\"stream_index\":-3}");
  EXPECT_EQ(r.rows("SELECT subtitle_track FROM watch_progress"), "{\"language\":null,\"title\":\"Signs\"}");
  auto got = st::get_progress(*store_, "tracks");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, e);
}

TEST(TrackPreferenceJsonTest, ReadsObjectsInAnyOrderArraysAndUnknownKeys) {
  using T = st::TrackPreference;
  const std::vector<std::pair<std::string, T>> accepted = {
      {R"( { "stream_index" : 2 , "title":"t", "language":"de" } )", T{"de", "t", std::nullopt, 2}},
      {R"({"title":"t","extra":[1,{"a":null}],"codec":null})", T{std::nullopt, "t", std::nullopt, std::nullopt}},
      {R"(["en","t"])", T{"en", "t", std::nullopt, std::nullopt}},
      {R"(["en","t","ac3"])", T{"en", "t", "ac3", std::nullopt}},
      {R"([null,"t",null,9223372036854775807])", T{std::nullopt, "t", std::nullopt, kMax}},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(st::read_track_preference_json(text), want);
  }
  for (const std::string text :
       {R"({"language":"en"})", R"({"title":null})", R"({"title":"a","title":"b"})", R"(["en"])",
        R"(["en","t",null,1,2])", R"({"title":"t","stream_index":1.5})",
        R"({"title":"t","stream_index":9223372036854775808})", R"({"title":"t"} x)", R"({"title":7})", R"("t")", "",
        R"(["en",["t"]])", R"({"title":"t","codec":{}})", R"({"title":"t","x":1,"x":2})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(st::read_track_preference_json(text), zandrel::json::JsonError);
  }
}

// The stored form is read on a path of its own: it must read back every track the writer can
// store, and take nothing the general reader refuses, however close to the stored form.
TEST(TrackPreferenceJsonTest, TheStoredFormReadsAsTheGeneralReaderReadsIt) {
  using T = st::TrackPreference;
  for (const T& t : {T{"en", "Main", "aac", 1}, T{std::nullopt, "Signs", std::nullopt, std::nullopt},
                     T{"ja", "", "", 0}, T{"zh", "主音轨 \xF0\x9F\x8E\xAC", std::nullopt, -123456789012345678},
                     T{"de", "Main \"mix\" \\ \n\x01\x7f", "ac3", kMax},
                     T{std::nullopt, "t", "opus", std::numeric_limits<int64_t>::min()}}) {
    const std::string text = st::write_track_preference_json(t);
    SCOPED_TRACE(text);
    EXPECT_EQ(st::read_track_preference_json(text), t);
  }
  const std::vector<std::pair<std::string, T>> accepted = {
      {R"({"language":"en","title":"t","stream_index":-0})", T{"en", "t", std::nullopt, 0}},
      {R"({"language":"en","title":"t","stream_index":999999999999999999})",
       T{"en", "t", std::nullopt, 999999999999999999}},
      {R"({"language":"en","title":"t"} )", T{"en", "t", std::nullopt, std::nullopt}},
      {R"({"language":"en","title":"t","codec":null})", T{"en", "t", std::nullopt, std::nullopt}},
      {R"({"language":"en","title":"t","stream_index":1,"codec":"c"})", T{"en", "t", "c", 1}},
      {R"({"language":"e\u006e","title":"t"})", T{"en", "t", std::nullopt, std::nullopt}},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(st::read_track_preference_json(text), want);
  }
  for (const std::string& text : std::vector<std::string>{
           R"({"language":"en","title":"t","stream_index":9223372036854775808})",
           R"({"language":"en","title":"t","stream_index":01})",
           R"({"language":"en","title":"t","stream_index":-})",
           R"({"language":"en","title":"t","stream_index":1.0})",
           R"({"language":"en","title":"t"}x)",
           R"({"language":"en","title":"t")",
           R"({"language":"en","title":"t","title":"u"})",
           R"({"language":"en","title":null})",
           R"({"language":"en"})",
           std::string("{\"language\":\"e\xFF\",\"title\":\"t\"}"),
           std::string("{\"language\":\"en\",\"title\":\"\xED\xA0\x80\"}"),
           std::string("{\"language\":\"en\",\"title\":\"a\x01\"}"),
           std::string("{\"language\":\"en\",\"title\":\"t\"}\0", 30),
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(st::read_track_preference_json(text), zandrel::json::JsonError);
  }
}

// The stored form's names are scanned eight bytes at a time: a byte that needs a look (a quote,
// a backslash, a control byte, a byte of a longer sequence, valid or not) at any place of a
// window must be read as the general reader reads it, or refused as it refuses it.
TEST(TrackPreferenceJsonTest, EveryByteOfALongNameIsLookedAt) {
  const auto general = [](const std::string& text) -> std::optional<st::TrackPreference> {
    try {
      return st::read_track_preference_json(" " + text);  // the space keeps it off the stored form's path
    } catch (const zandrel::json::JsonError&) {
      return std::nullopt;
    }
  };
  for (const std::string& odd : std::vector<std::string>{"\"", "\\", "\\\"", "\\n", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                                         "\xF0\x9F\x8E\xAC", "\xFF", "\xC3", "\xED\xA0\x80"}) {
    for (size_t at = 0; at < 17; ++at) {
      std::string title(20, 'a');
      title.insert(at, odd);
      const std::string text = "{\"language\":\"en\",\"title\":\"" + title + "\",\"codec\":\"" + title + "\"}";
      SCOPED_TRACE(testing::PrintToString(text));
      const auto want = general(text);
      if (want) {
        EXPECT_EQ(st::read_track_preference_json(text), *want);
      } else {
        EXPECT_THROW(st::read_track_preference_json(text), zandrel::json::JsonError);
      }
    }
  }
}

TEST_F(StoreRecordsTest, ACorruptTrackColumnFailsEveryReadUntilRecordedAgain) {
  auto e = entry("bad");
  e.audio_track = st::TrackPreference{"en", "t", std::nullopt, std::nullopt};
  st::record_progress(*store_, e);
  st::record_progress(*store_, entry("good"));
  Raw(db_).exec("UPDATE watch_progress SET subtitle_track='{\"language\":\"en\"}' WHERE identity_key='bad'");
  for (const auto& read : std::vector<std::function<void()>>{[&] { st::get_progress(*store_, "bad"); },
                                                             [&] { st::history_item(*store_, "bad"); },
                                                             [&] { st::recent_history(*store_, 10); }}) {
    std::string text = failure_of(read);
    EXPECT_NE(text.find("index: 6"), std::string::npos) << text;
    EXPECT_NE(text.find("missing field `title` at line 1 column 1"), std::string::npos) << text;
  }
  EXPECT_TRUE(st::get_progress(*store_, "good"));
  st::record_progress(*store_, e);
  EXPECT_EQ(st::get_progress(*store_, "bad"), e);
  EXPECT_EQ(st::recent_history(*store_, 10).size(), 2u);
}

TEST_F(StoreRecordsTest, HistoryIsNewestFirstWithTheLastSaveWinningATie) {
  EXPECT_TRUE(st::recent_history(*store_, 1).empty());
  st::record_progress(*store_, entry("a"));
  st::record_progress(*store_, entry("b"));
  Raw r(db_);
  r.exec("UPDATE watch_progress SET updated_ms=1000");  // one millisecond for both
  auto keys = [&](uint32_t limit) {
    std::string out;
    for (const auto& h : st::recent_history(*store_, limit)) out += h.progress.identity_key;
    return out;
  };
  EXPECT_EQ(keys(10), "ba");
  auto again = entry("a");
  again.path = "/moved/a.mkv";
  st::record_progress(*store_, again);
  r.exec("UPDATE watch_progress SET updated_ms=1000");
  EXPECT_EQ(keys(10), "ab");
  EXPECT_EQ(keys(1), "a");
  EXPECT_EQ(keys(0), "");
  EXPECT_EQ(keys(std::numeric_limits<uint32_t>::max()), "ab");
  EXPECT_EQ(st::history_item(*store_, "a")->updated_ms, 1000);
  EXPECT_EQ(r.rows("SELECT path FROM media_file WHERE identity_key='a'"), "/moved/a.mkv");
  EXPECT_EQ(r.number("SELECT count(*) FROM media_file"), 2);
  // The write's own stamp is the wall clock.
  const int64_t before = st::wall_clock_ms();
  st::record_progress(*store_, entry("c"));
  EXPECT_GE(st::history_item(*store_, "c")->updated_ms, before);
}

TEST_F(StoreRecordsTest, ForgettingRemovesProgressAndKeepsIdentities) {
  st::record_progress(*store_, entry(""));  // any text is a key, the empty one too
  st::record_progress(*store_, entry("x"));
  st::record_progress(*store_, entry("y"));
  EXPECT_TRUE(st::get_progress(*store_, ""));
  EXPECT_FALSE(st::get_progress(*store_, "unknown"));
  EXPECT_FALSE(st::history_item(*store_, "unknown"));
  st::forget_history(*store_, "unknown");
  st::forget_history(*store_, "x");
  EXPECT_FALSE(st::get_progress(*store_, "x"));
  EXPECT_EQ(st::recent_history(*store_, 10).size(), 2u);
  st::forget_history(*store_, std::nullopt);
  EXPECT_TRUE(st::recent_history(*store_, 10).empty());
  EXPECT_EQ(Raw(db_).number("SELECT count(*) FROM media_file"), 3);
}

TEST_F(StoreRecordsTest, AFailingWriteKeepsNeitherRow) {
  Raw(db_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON watch_progress BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  EXPECT_EQ(failure_of([&] { st::record_progress(*store_, entry("z")); }), "refused by test");
  EXPECT_EQ(Raw(db_).number("SELECT count(*) FROM media_file"), 0);
  EXPECT_EQ(Raw(db_).number("SELECT count(*) FROM watch_progress"), 0);
}

TEST_F(StoreRecordsTest, SettingsKeepExactlyTheTextOfValidJson) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"12.5e3", true},
      {"\"text\"", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {" \n\t{ \"a\" : [1, 2] }\r\n ", true},
      {"{\"a\":1,\"a\":2}", true},
      {std::string(127, '[') + std::string(127, ']'), true},
      {"", false},
      {"{} {}", false},
      {"1 x", false},
      {std::string(128, '[') + std::string(128, ']'), false},
      {"1e400", false},
      {"\"\\uDEAD\"", false},
      {"{\"a\":1} // note", false},
      {"/* note */ {}", false},
      {"[1,2,]", false},
      {"{'a':1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    st::save_setting(*store_, "k", "\"before\"");
    std::string failure = failure_of([&] { st::save_setting(*store_, "k", c.text); });
    if (c.ok) {
      EXPECT_EQ(failure, "no failure");
      EXPECT_EQ(st::load_setting(*store_, "k"), c.text);
    } else {
      EXPECT_NE(failure.find(" at line 1 column "), std::string::npos) << failure;
      EXPECT_EQ(st::load_setting(*store_, "k"), "\"before\"");
    }
  }
  // Ten million levels: refused without touching the stack or the store.
  EXPECT_NE(failure_of([&] { st::save_setting(*store_, "k", std::string(10'000'000, '[')); }), "no failure");
  st::save_setting(*store_, "", "1");
  EXPECT_EQ(st::load_setting(*store_, ""), "1");
  EXPECT_EQ(st::load_setting(*store_, "K"), std::nullopt);
  // Loading gives back what is stored, without checking it again.
  Raw(db_).exec("INSERT INTO setting VALUES ('raw','not json')");
  EXPECT_EQ(st::load_setting(*store_, "raw"), "not json");
}

TEST_F(StoreRecordsTest, PlaylistsKeepOrderAndReplaceFoldsSameTitles) {
  EXPECT_TRUE(st::list_playlists(*store_).empty());
  const int64_t empty = st::create_playlist(*store_, "Empty", {});
  EXPECT_TRUE(st::playlist_items(*store_, empty).empty());
  const int64_t first = st::create_playlist(*store_, "Mix", {"/a.mkv", "http://h/b"});
  const int64_t second = st::create_playlist(*store_, "Mix", {"/c.mkv"});
  EXPECT_LT(first, second);
  auto titles = [&] {
    std::string out;
    for (const auto& p : st::list_playlists(*store_)) out += std::to_string(p.id) + ":" + p.title + ";";
    return out;
  };
  const std::string e = std::to_string(empty), f = std::to_string(first), s = std::to_string(second);
  EXPECT_EQ(titles(), e + ":Empty;" + f + ":Mix;" + s + ":Mix;");
  EXPECT_EQ(st::replace_playlist(*store_, "Mix", {"/d.mkv", "/d.mkv"}), second);
  EXPECT_EQ(st::playlist_items(*store_, second), (std::vector<std::string>{"/d.mkv", "/d.mkv"}));
  EXPECT_TRUE(st::playlist_items(*store_, first).empty());
  EXPECT_EQ(titles(), e + ":Empty;" + s + ":Mix;");
  EXPECT_EQ(Raw(db_).number("SELECT count(*) FROM playlist_item WHERE playlist_id=" + f), 0);
  const int64_t other = st::replace_playlist(*store_, "mix", {"/e.mkv"});  // titles compare exactly
  EXPECT_GT(other, second);
  EXPECT_EQ(st::playlist_items(*store_, other), std::vector<std::string>{"/e.mkv"});
  EXPECT_TRUE(st::playlist_items(*store_, 9999).empty());
}

TEST_F(StoreRecordsTest, AFailingPlaylistWriteLeavesThePlaylistsAsTheyWere) {
  const int64_t id = st::create_playlist(*store_, "Keep", {"/a"});
  Raw(db_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON playlist_item WHEN NEW.path='/bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  EXPECT_EQ(failure_of([&] { st::create_playlist(*store_, "New", {"/ok", "/bad"}); }), "refused by test");
  EXPECT_EQ(failure_of([&] { st::replace_playlist(*store_, "Keep", {"/ok", "/bad"}); }), "refused by test");
  ASSERT_EQ(st::list_playlists(*store_).size(), 1u);
  EXPECT_EQ(st::playlist_items(*store_, id), std::vector<std::string>{"/a"});
}

std::string sha256sum(const std::filesystem::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = f && fgets(buf, sizeof buf, f) ? std::string(buf).substr(0, 64) : "";
  if (f) pclose(f);
  return out;
}

TEST(LocalFingerprintTest, HashesSizeHeadAndTailAsAnIndependentDigestDoes) {
  testing_support::TempDir dir;
  for (size_t size : {size_t{0}, size_t{10}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    testing_support::writeFile(dir / "media", content);
    // What the rule hashes, written out for sha256sum.
    std::string hashed;
    for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<char>(static_cast<uint64_t>(size) >> (8 * i)));
    const size_t n = std::min<size_t>(size, 65536);
    hashed += content.substr(0, n) + content.substr(size - n, n);
    testing_support::writeFile(dir / "hashed", hashed);
    EXPECT_EQ(st::fingerprint_local_file((dir / "media").string()), "local:" + sha256sum(dir / "hashed"));
  }
  EXPECT_EQ(failure_of([&] { st::fingerprint_local_file((dir / "missing").string()); }),
            "No such file or directory (os error 2)");
  testing_support::writeFile(dir / "a", "a");
  EXPECT_EQ(failure_of([&] { st::fingerprint_local_file((dir / "a").string() + std::string("\0.mkv", 5)); }),
            "the path contains a NUL character");
  // Neither a folder nor a FIFO (which would block a plain open) is hashed.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& p : {dir.path(), dir / "fifo"}) {
    EXPECT_EQ(failure_of([&] { st::fingerprint_local_file(p.string()); }), "not a regular file: " + p.string());
  }
}

}  // namespace
