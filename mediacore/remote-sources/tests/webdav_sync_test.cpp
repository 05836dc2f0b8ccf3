// The WebDAV sync: targets of addresses, the tags and folder replies it accepts, and the exchange's
// own rules against a scripted server (weak tags read again, the deadline, every attempt merging
// the file it has just read) and apache2 (two devices interleaved by the write hook).

#include "zandrel/remote_sources/webdav_sync.h"

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/worker_future.h"
#include "dav_peer/dav_peer.h"
#include "http_peer/http_peer.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/library_log.h"
#include "zandrel/shared/store_glossary.h"
#include "zandrel/shared/store_sync.h"

namespace zandrel::remote {
namespace {
namespace webdav_sync_test {

using Kind = SourcesErrorKind;
using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
namespace st = storage;

IoRuntime& runtime() { return *std::get<IoRuntime*>(shared_io_runtime()); }

template <class T>
T run(asio::awaitable<T> task) {
  auto f = testing_support::spawn_future(runtime().executor(), std::move(task));
  // A safety net only: every exchange ends on the server's answers.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

// One progress record of a local file whose fingerprint is the digit `which` repeated.
st::SyncProgress record(char which, int64_t updated_ms, int64_t position_ms) {
  st::SyncProgress p;
  p.media = st::LocalMedia{std::string(64, which), std::string(64, 'e')};
  p.updated_ms = updated_ms;
  p.position_ms = position_ms;
  return p;
}

std::string document(const std::string& device, std::vector<st::SyncProgress> progress) {
  st::SyncSnapshot s = st::new_sync_snapshot(device);
  s.progress = std::move(progress);
  return st::encode_sync_snapshot(s);
}

// The fingerprint digits of a document's records, in its order.
std::string fingerprints(const std::string& bytes) {
  std::string out;
  for (const auto& p : st::parse_sync_snapshot(bytes).progress) out += std::get<st::LocalMedia>(p.media).fingerprint[0];
  return out;
}

const std::string kLocalDevice = "device-local-0001";
const std::string kRemoteDevice = "device-remote-0001";

PeerAnswer status(int code) {
  PeerAnswer a;
  a.status = code;
  a.reason = "X";
  return a;
}

PeerAnswer file_answer(const std::string& body, const std::string& etag) {
  PeerAnswer a;
  a.headers = {{"ETag", etag}, {"Content-Type", "application/json"}};
  a.body = body;
  return a;
}

// A WebDAV server whose GET and PUT answers a test scripts by their count, recording every
// request.
class ScriptedDav {
 public:
  using Script = std::function<PeerAnswer(int nth)>;
  ScriptedDav(Script get, Script put) : get_(std::move(get)), put_(std::move(put)) {}
  std::string url(const std::string& path) const { return peer_.url(path); }
  std::vector<PeerRequest> requests(const std::string& method) const {
    std::vector<PeerRequest> out;
    for (auto& r : peer_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  HttpPeer& peer() { return peer_; }

 private:
  PeerAnswer answer(const PeerRequest& r) {
    int nth = 0;
    {
      std::lock_guard lock(m_);
      nth = counts_[r.method == "GET" ? 0 : 1]++;
    }
    if (r.method == "GET") return get_(nth);
    if (r.method == "PUT") return put_(nth);
    return status(405);
  }
  Script get_, put_;
  std::mutex m_;
  int counts_[2] = {0, 0};
  HttpPeer peer_{[this](const PeerRequest& r) { return answer(r); }};
};

// ---- Targets, tags, requests and folder replies ----

TEST(WebDavSyncTarget, FolderAndFileOfEachAddress) {
  struct Case {
    const char* address;
    bool allow_http;
    const char* folder;  // nullptr: InvalidConfiguration
    const char* file;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/sync", true, "http://127.0.0.1:8080/sync/",
       "http://127.0.0.1:8080/sync/zandrel-sync-v1.json"},
      {"https://dav.example/a/b/", false, "https://dav.example/a/b/", "https://dav.example/a/b/zandrel-sync-v1.json"},
      {"https://dav.example", false, "https://dav.example/", "https://dav.example/zandrel-sync-v1.json"},
      {"https://dav.example/a%20b", false, "https://dav.example/a%20b/",
       "https://dav.example/a%20b/zandrel-sync-v1.json"},
      {"http://127.0.0.1:8080/sync", false, nullptr, nullptr},
      {"https://u:p@dav.example/sync", false, nullptr, nullptr},
      {"https://dav.example/sync?x=1", false, nullptr, nullptr},
      {"https://dav.example/a\\b", false, nullptr, nullptr},
      {"ftp://dav.example/sync", true, nullptr, nullptr},
      {"dav.example/sync", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto t = webdav_sync_target(c.address, c.allow_http);
    if (!c.folder) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().kind, Kind::InvalidConfiguration);
      continue;
    }
    ASSERT_TRUE(t.ok()) << to_string(t.error());
    EXPECT_EQ(t->folder_url.href(), c.folder);
    EXPECT_EQ(t->file_url.href(), c.file);
    EXPECT_TRUE(t->client);
  }
}

TEST(WebDavSyncEtag, StrongTagsOfEntityTagCharactersOnly) {
  const struct {
    std::string tag;
    bool strong;
  } cases[] = {
      {"\"abc-123\"", true},
      {"\"\"", true},
      {"\"!#~\"", true},
      {"\"\x80\xff\"", true},
      {"\"" + std::string(254, 'a') + "\"", true},
      {"\"" + std::string(255, 'a') + "\"", false},
      {"W/\"abc\"", false},
      {"abc", false},
      {"\"", false},
      {"\"a\"b\"", false},
      {"\"a b\"", false},
      {"\"a\tb\"", false},
      {"\"a\x7f\"", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strong_etag(c.tag), c.strong) << c.tag;
}

TEST(WebDavSyncRequest, BasicAuthorizationOnlyWhenAUserOrAPasswordIsGiven) {
  const struct {
    const char* user;
    const char* password;
    const char* authorization;  // nullptr: none
  } cases[] = {
      {"u", "", "Basic dTo="},
      {"", "p", "Basic OnA="},
      {"alice", "pw", "Basic YWxpY2U6cHc="},
      {"", "", nullptr},
  };
  const Url url = *parse_url("https://dav.example/sync/zandrel-sync-v1.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    const HttpRequest r = webdav_sync_request("GET", url, c.user, c.password);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url.href(), url.href());
    if (!c.authorization) {
      EXPECT_TRUE(r.headers.empty());
      continue;
    }
    ASSERT_EQ(r.headers.entries().size(), 1u);
    EXPECT_EQ(r.headers.get("authorization"), c.authorization);
    EXPECT_TRUE(r.headers.entries()[0].sensitive);
    EXPECT_EQ(r.headers.debug_text().find(c.authorization), std::string::npos) << "hidden from diagnostics";
  }
}

std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status + "</D:status></D:propstat>";
}

std::string multistatus(const std::string& inside, const std::string& ns = "DAV:") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"" + ns +
         "\"><D:response><D:href>/sync/</D:href>" + inside + "</D:response></D:multistatus>";
}

TEST(WebDavSyncFolderReply, OnlyADavCollectionUnderStatus200ShowsAFolder) {
  const std::string folder = "<D:resourcetype><D:collection/></D:resourcetype>";
  std::string deep;
  for (int i = 0; i < 4096; ++i) deep += "<D:x/>";
  const struct {
    const char* name;
    std::string body;
    bool folder;
  } cases[] = {
      {"a folder", multistatus(propstat(folder)), true},
      {"a folder after a 404 propstat",
       multistatus(propstat("<D:getetag/>", "HTTP/1.1 404 Not Found") + propstat(folder)), true},
      {"status split by a comment",
       multistatus("<D:propstat><D:prop>" + folder +
                   "</D:prop><D:status>HTTP/1.1 <!-- x -->200 OK</D:status></D:propstat>"),
       true},
      {"another prefix, same namespace",
       "<m:multistatus xmlns:m=\"DAV:\"><m:response><m:propstat><m:prop><m:resourcetype><m:collection/>"
       "</m:resourcetype></m:prop><m:status>HTTP/1.1 200 OK</m:status></m:propstat></m:response></m:multistatus>",
       true},
      {"a file", multistatus(propstat("<D:resourcetype/>")), false},
      {"the folder under 404", multistatus(propstat(folder, "HTTP/1.1 404 Not Found")), false},
      {"status 2000", multistatus(propstat(folder, "HTTP/1.1 2000 OK")), false},
      {"no status", multistatus("<D:propstat><D:prop>" + folder + "</D:prop></D:propstat>"), false},
      {"no namespace", multistatus(propstat(folder), ""), false},
      {"another namespace", multistatus(propstat(folder), "urn:other"), false},
      {"a collection outside resourcetype", multistatus(propstat("<D:collection/>")), false},
      {"a collection of another namespace",
       multistatus(propstat("<D:resourcetype><o:collection xmlns:o=\"urn:o\"/></D:resourcetype>")), false},
      {"root is not multistatus", "<D:response xmlns:D=\"DAV:\">" + propstat(folder) + "</D:response>", false},
      {"a document type", "<!DOCTYPE x []>" + multistatus(propstat(folder)), false},
      {"not UTF-8", multistatus(propstat(folder) + "<D:x>\xff</D:x>"), false},
      {"more than 4096 nodes", multistatus(propstat(folder) + deep), false},
      {"not XML", "{\"multistatus\":1}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_sync_folder_reply(c.body);
    EXPECT_EQ(r.ok(), c.folder);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
    }
  }
}

// ---- The exchange against a scripted server ----

TEST(WebDavSyncExchange, AWeakTagIsReadAgainAfterTheDelayAtMostTwice) {
  const std::string remote = document(kRemoteDevice, {record('1', 10, 100)});
  const std::string local = document(kLocalDevice, {record('2', 20, 200)});
  const struct {
    const char* name;
    int weak_reads;  // the first GETs that come with a weak tag
    size_t gets;
    bool written;
  } cases[] = {
      {"weak once", 1, 2, true},
      {"weak twice", 2, 3, true},
      {"always weak", 1000, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDav dav([&](int n) { return file_answer(remote, n < c.weak_reads ? "W/\"t\"" : "\"t\""); },
                    [](int) { return status(204); });
    WebDavSyncSettings settings;
    settings.weak_tag_delay = std::chrono::milliseconds(0);
    auto r = run(webdav_sync_exchange(dav.url("/sync/"), true, "", "", local, settings));
    EXPECT_EQ(dav.requests("GET").size(), c.gets);
    if (!c.written) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
      EXPECT_TRUE(dav.requests("PUT").empty()) << "nothing written";
      continue;
    }
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    const auto puts = dav.requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("if-match"), "\"t\"") << "the strong tag of the last read";
    EXPECT_EQ(fingerprints(*r), "12");
  }
}

TEST(WebDavSyncExchange, EveryAttemptMergesTheFileItHasJustRead) {
  // Each read finds another device's newer document under a new tag; three writes are refused.
  auto remote_of = [](int n) { return document(kRemoteDevice, {record(static_cast<char>('3' + n), 10 + n, 100)}); };
  ScriptedDav dav([&](int n) { return file_answer(remote_of(n), "\"tag-" + std::to_string(n) + "\""); },
                  [](int n) { return status(n < 3 ? 412 : 204); });
  const std::string local = document(kLocalDevice, {record('1', 20, 200)});
  auto r = run(webdav_sync_exchange(dav.url("/sync"), true, "", "", local));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  const auto puts = dav.requests("PUT");
  ASSERT_EQ(puts.size(), 4u);
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(puts[n].header("if-match"), "\"tag-" + std::to_string(n) + "\"");
    EXPECT_EQ(puts[n].header("content-type"), "application/json");
    EXPECT_TRUE(puts[n].header("if-none-match").empty());
    EXPECT_EQ(fingerprints(puts[n].body), std::string("1") + static_cast<char>('3' + n)) << "this attempt's read only";
    EXPECT_EQ(st::parse_sync_snapshot(puts[n].body).device_id, kLocalDevice);
  }
  EXPECT_EQ(*r, puts[3].body) << "the bytes written";
}

// One file holds every device's records: when they do not fit one document, the newest that fit
// are written.
TEST(WebDavSyncExchange, AFilePastOneDocumentKeepsTheNewestRecordsThatFit) {
  // As long as a watched episode's record: both track preferences, the titles players give.
  const auto watched = [](const std::string& item, int64_t updated_ms) {
    st::SyncProgress p;
    p.media = st::ServerMedia{"jellyfin", "srv1", item};
    p.updated_ms = updated_ms;
    p.position_ms = 61234;
    p.duration_ms = 1441000;
    p.audio_track =
        st::TrackPreference{"jpn", "Japanese 5.1 (Dolby Digital Plus, original broadcast, commentary-free)", "eac3", 1};
    p.subtitle_track = st::TrackPreference{"eng", "English [Full Subtitles] (SDH, styled, songs and signs)", "ass", 3};
    return p;
  };
  std::vector<st::SyncProgress> theirs, mine;
  for (int i = 0; i < 8000; ++i) theirs.push_back(watched("r" + std::to_string(10000 + i), 1 + i));
  for (int i = 0; i < 3000; ++i) mine.push_back(watched("l" + std::to_string(10000 + i), 100000 + i));
  const std::string remote = document(kRemoteDevice, theirs);
  ScriptedDav dav([&](int) { return file_answer(remote, "\"t\""); }, [](int) { return status(204); });
  auto r = run(webdav_sync_exchange(dav.url("/sync"), true, "", "", document(kLocalDevice, mine)));
  ASSERT_TRUE(r.ok()) << to_string(r.error()) << ": " << r.error().cause;
  ASSERT_EQ(dav.requests("PUT").size(), 1u);
  EXPECT_EQ(dav.requests("PUT")[0].body, *r);
  EXPECT_LE(r->size(), st::kMaxSyncDocumentBytes);
  const st::SyncSnapshot written = st::parse_sync_snapshot(*r);
  size_t local = 0;
  int64_t oldest = INT64_MAX;
  for (const st::SyncProgress& p : written.progress) {
    local += std::get<st::ServerMedia>(p.media).item_id[0] == 'l';
    oldest = std::min(oldest, p.updated_ms);
  }
  EXPECT_EQ(local, mine.size()) << "every newer record";
  const size_t kept = written.progress.size() - local;
  EXPECT_GT(kept, 4000u);
  EXPECT_LT(kept, theirs.size());
  EXPECT_EQ(oldest, 1 + static_cast<int64_t>(theirs.size() - kept)) << "the oldest are left out";
}

TEST(WebDavSyncExchange, TheDeadlineDropsTheWriteInFlight) {
  ScriptedDav dav([](int) { return status(404); },
                  [](int) {
                    PeerAnswer a;
                    a.stall_head = true;
                    return a;
                  });
  WebDavSyncSettings settings;
  settings.deadline = std::chrono::milliseconds(200);
  auto r = run(webdav_sync_exchange(dav.url("/"), true, "", "", document(kLocalDevice, {}), settings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_EQ(dav.requests("PUT").size(), 1u);
  EXPECT_TRUE(dav.peer().wait_connections_ended(1)) << "the write in flight is abandoned";
}

// The wait before reading a weak tag again is part of the exchange: the deadline ends it too,
// with no request in flight for the client's own time-outs to end.
TEST(WebDavSyncExchange, TheDeadlineEndsTheWaitForAStrongTag) {
  const std::string remote = document(kRemoteDevice, {record('1', 10, 100)});
  ScriptedDav dav([&](int) { return file_answer(remote, "W/\"t\""); }, [](int) { return status(204); });
  WebDavSyncSettings settings;
  settings.weak_tag_delay = std::chrono::hours(1);
  settings.deadline = std::chrono::milliseconds(200);
  auto r = run(webdav_sync_exchange(dav.url("/"), true, "", "", document(kLocalDevice, {}), settings));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unavailable);
  EXPECT_EQ(dav.requests("GET").size(), 1u);
  EXPECT_TRUE(dav.requests("PUT").empty());
}

// The real 45 s, once: every read trickles for about 13.5 s, inside the client's 15 s a request,
// and every write is refused, so the fourth read is still under way when the exchange runs out.
TEST(WebDavSyncExchangeSlow, DISABLED_TheExchangeRunsOutAfterFortyFiveSeconds) {
  const std::string remote = document(kRemoteDevice, {record('1', 10, 100)});
  ScriptedDav dav(
      [&](int n) {
        PeerAnswer a = file_answer(remote, "\"t" + std::to_string(n) + "\"");
        a.drip = std::make_pair(remote.size() / 14 + 1, std::chrono::milliseconds(900));
        return a;
      },
      [](int) { return status(412); });
  auto f = testing_support::spawn_future(runtime().executor(),
                                         webdav_sync_exchange(dav.url("/"), true, "", "", document(kLocalDevice, {})));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(100)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unavailable) << to_string(r.error());
  EXPECT_EQ(dav.requests("GET").size(), 4u);
  EXPECT_EQ(dav.requests("PUT").size(), 3u) << "the fourth write never started";
}

// ---- Two stores through every road ----

// The library log's records of one target, kept while the test runs.
class LogCapture : public library_log::Subscriber {
 public:
  library_log::Level max_level() const override { return library_log::Level::Trace; }
  void on_record(const library_log::Record& r) override {
    std::lock_guard lock(m_);
    if (r.target == "zandrel::store::sync") records_.push_back(r);
  }
  // The `scope` fields of the records so far.
  std::vector<std::string> scopes() {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      for (const auto& f : r.fields)
        if (f.name == "scope") out.push_back(f.value);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<library_log::Record> records_;
};

// A device: its store, whose item "x" has a history row at `position_ms` from `updated_ms`.
struct Device {
  Device(const std::string& dir, std::string device_id, int64_t position_ms, int64_t updated_ms)
      : id(std::move(device_id)), store(st::Store::open(dir + "/" + id + ".db")) {
    store->locked([&](st::Connection& c) {
      c.prepare("INSERT INTO media_file VALUES('external:x','https://h/x')").run();
      st::WatchProgress p;
      p.identity_key = "external:x";
      p.path = "https://h/x";
      p.position_ms = position_ms;
      st::write_progress_row(c, p, updated_ms);
    });
    st::associate_sync_server(*store, {"external:x", "jellyfin", "srv1", "x", std::nullopt, "media:x"});
  }
  void global_terms(int count, const std::string& prefix) {
    store->locked([&](st::Connection& c) {
      st::Transaction tx(c, st::Transaction::Kind::Immediate);
      for (int i = 0; i < count; ++i)
        st::upsert_glossary_entry(c, "global", st::GlossaryRow{0, "global", prefix + std::to_string(i), "x", true, 0});
      tx.commit();
    });
  }
  std::string query(const std::string& sql) {
    return store->locked([&](st::Connection& c) {
      st::Statement s = c.prepare(sql);
      return s.step() ? std::to_string(s.i64(0)) : std::string();
    });
  }
  std::string id;
  std::shared_ptr<st::Store> store;
};

// A WebDAV server holding one file: what it was last given, under a new tag each time.
class HeldDav {
 public:
  std::string url(const std::string& path) const { return peer_.url(path); }

 private:
  PeerAnswer answer(const PeerRequest& r) {
    std::lock_guard lock(m_);
    if (r.method == "PUT") {
      held_ = r.body;
      ++tag_;
      return status(204);
    }
    if (r.method != "GET") return status(405);
    return held_.empty() ? status(404) : file_answer(held_, "\"" + std::to_string(tag_) + "\"");
  }
  std::mutex m_;
  std::string held_;
  int tag_ = 0;
  HttpPeer peer_{[this](const PeerRequest& r) { return answer(r); }};
};

// A full scope takes no new term from a peer, and every run goes on with everything else.
TEST(WebDavSyncStores, AFullGlossaryScopeStopsNoRoad) {
  const auto capture = std::make_shared<LogCapture>();
  const auto previous = library_log::set_subscriber(capture);
  struct Road {
    const char* name;
    // One sync of `self`, whose peer is `other`.
    std::function<void(Device& self, Device& other, const std::string& folder, HeldDav& dav)> sync;
  };
  const std::vector<Road> roads = {
      {"merge_sync of the peer's export",
       [](Device& self, Device& other, const std::string&, HeldDav&) {
         st::merge_sync(*self.store, st::encode_sync_snapshot(st::export_sync_snapshot(*other.store, other.id)));
       }},
      {"sync_folder", [](Device& self, Device&, const std::string& folder,
                         HeldDav&) { st::sync_folder(*self.store, folder, self.id); }},
      {"WebDAV exchange and complete_sync",
       [](Device& self, Device&, const std::string&, HeldDav& dav) {
         const std::string own = st::encode_sync_snapshot(st::export_sync_snapshot(*self.store, self.id));
         auto written = run(webdav_sync_exchange(dav.url("/sync"), true, "", "", own));
         if (!written.ok()) throw std::runtime_error("exchange: " + to_string(written.error()));
         st::complete_sync(*self.store, *written, *written);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    testing_support::TempDir dir;
    HeldDav dav;
    Device a(dir.path().string(), "device-a-00000001", 1000, 1000);
    Device b(dir.path().string(), "device-b-00000001", 77000, 9000);
    a.global_terms(static_cast<int>(st::kGlossaryScopeLimit), "a");
    b.global_terms(1, "b");
    const size_t logged = capture->scopes().size();
    for (Device* self : {&b, &a, &b, &a}) {
      Device& other = self == &a ? b : a;
      try {
        road.sync(*self, other, dir.path().string(), dav);
      } catch (const std::exception& e) {
        ADD_FAILURE() << self->id << ": " << e.what();
      }
    }
    EXPECT_EQ(a.query("SELECT position_ms FROM watch_progress WHERE identity_key='external:x'"), "77000");
    EXPECT_EQ(a.query("SELECT count(*) FROM ai_glossary WHERE scope_key='global'"), "512");
    EXPECT_EQ(a.query("SELECT count(*) FROM ai_glossary WHERE source LIKE 'b%'"), "0");
    EXPECT_EQ(a.query("SELECT count(*) FROM sync_glossary_deleted"), "0") << "no term removed to make room";
    EXPECT_EQ(b.query("SELECT count(*) FROM ai_glossary WHERE scope_key='global'"), "512");
    const std::vector<std::string> scopes = capture->scopes();
    EXPECT_GT(scopes.size(), logged);
    for (size_t i = logged; i < scopes.size(); ++i) EXPECT_EQ(scopes[i], "global");
  }
  library_log::set_subscriber(previous);
}

// ---- Two devices on apache2 ----

TEST(WebDavSyncApache, TwoDevicesInterleavedKeepBothRecords) {
  testing_support::ApacheDavPeer dav;
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.make_folder("sync");
  const std::string address = dav.url("/sync");
  const std::string a = document("device-a-00000001", {record('1', 10, 100)});
  const std::string b = document("device-b-00000001", {record('2', 20, 200)});

  // B reads the empty folder; before its write, A's whole exchange creates the file.
  std::optional<Outcome<std::string>> a_result;
  std::vector<int> b_writes;
  WebDavSyncSettings b_settings;
  b_settings.before_write = [&](int attempt) -> asio::awaitable<void> {
    b_writes.push_back(attempt);
    if (attempt == 0) a_result = co_await webdav_sync_exchange(address, true, "", "", a);
  };
  auto b_result = run(webdav_sync_exchange(address, true, "", "", b, b_settings));

  ASSERT_TRUE(a_result && a_result->ok());
  EXPECT_EQ(fingerprints(**a_result), "1");
  ASSERT_TRUE(b_result.ok()) << to_string(b_result.error());
  EXPECT_EQ(b_writes, (std::vector<int>{0, 1})) << "B's creation was refused once, then its rewrite went through";
  EXPECT_EQ(fingerprints(*b_result), "12");
  EXPECT_EQ(dav.read_file("sync/zandrel-sync-v1.json"), *b_result);
}

}  // namespace webdav_sync_test
}  // namespace
}  // namespace zandrel::remote
