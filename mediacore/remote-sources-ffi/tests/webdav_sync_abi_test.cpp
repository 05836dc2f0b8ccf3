// The WebDAV sync exports as a host program calls them through dlopen: exchanges and folder tests
// against apache2 (seen through a recording hop) and against scripted servers for the answers
// apache2 does not give, with the error values as the host receives them.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dav_peer/dav_peer.h"
#include "http_peer/http_peer.h"
#include "sources_host.h"
#include "zandrel/ffi/wire.h"
#include "zandrel/shared/sync_document.h"

namespace {
namespace webdav_sync_abi_test {

using testing_support::ApacheDavPeer;
using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using zandrel::ffi::Bytes;
namespace st = zandrel::storage;

using namespace sources_host;
using namespace sources_host::errors;

const std::string kFile = "zandrel-sync-v1.json";

std::string document(const std::string& device, char fingerprint, int64_t updated_ms) {
  st::SyncSnapshot s = st::new_sync_snapshot(device);
  st::SyncProgress p;
  p.media = st::LocalMedia{std::string(64, fingerprint), std::string(64, 'e')};
  p.updated_ms = updated_ms;
  p.position_ms = 1000;
  s.progress.push_back(p);
  return st::encode_sync_snapshot(s);
}

// The fingerprint digits of a document's records, in its order.
std::string fingerprints(const std::string& bytes) {
  std::string out;
  for (const auto& p : st::parse_sync_snapshot(bytes).progress) out += std::get<st::LocalMedia>(p.media).fingerprint[0];
  return out;
}

const std::string kLocal = document("device-local-0001", '1', 20);
const std::string kRemote = document("device-remote-0001", '2', 10);

// One call of either export to its end: the exchange's bytes (empty for the test) or the error.
class SyncCall {
 public:
  struct Args {
    Args(std::string a, bool http = true, std::string u = {},
         std::string p = {})  // NOLINT(google-explicit-constructor)
        : address(std::move(a)), allow_http(http), user(std::move(u)), password(std::move(p)) {}
    std::string address;
    bool allow_http;
    std::string user;
    std::string password;
  };
  // The exchange with `snapshot`, or the folder test without one.
  SyncCall(const Args& a, std::optional<std::string> snapshot) : exchange_(snapshot.has_value()) {
    Status st;
    cancellation_ = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    const uint64_t token = api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation_, &st);
    const int8_t allow = a.allow_http ? 1 : 0;
    if (exchange_) {
      future_ = api().hostbind_remote_sources_ffi_fn_func_exchange_webdav_sync(
          to_buf(a.address), allow, to_buf(a.user), to_buf(a.password), bytes_buf(*snapshot), token);
    } else {
      future_ = api().hostbind_remote_sources_ffi_fn_func_test_webdav_sync(to_buf(a.address), allow, to_buf(a.user),
                                                                           to_buf(a.password), token);
    }
  }
  SyncCall(const SyncCall&) = delete;
  SyncCall& operator=(const SyncCall&) = delete;
  ~SyncCall() {
    if (exchange_) {
      api().ffi_remote_sources_ffi_hostbind_future_free_buffer(future_);
    } else {
      api().ffi_remote_sources_ffi_hostbind_future_free_void(future_);
    }
    Status st;
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(cancellation_, &st);
  }
  void cancel() {
    Status st;
    api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation_, &st), &st);
  }
  std::variant<std::string, Bytes> result() {
    Ready r;
    Status st;
    if (exchange_) {
      EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, future_));
      HostbindBuffer out = api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(future_, &st);
      if (st.st.code == 1) return st.error();
      EXPECT_EQ(st.st.code, 0) << st.message();
      return take_bytes_text(out);
    }
    EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_void, future_));
    api().ffi_remote_sources_ffi_hostbind_future_complete_void(future_, &st);
    if (st.st.code == 1) return st.error();
    EXPECT_EQ(st.st.code, 0) << st.message();
    return std::string();
  }

 private:
  bool exchange_;
  uint64_t cancellation_ = 0;
  uint64_t future_ = 0;
};

std::variant<std::string, Bytes> exchange(const SyncCall::Args& a, const std::string& snapshot = kLocal) {
  return SyncCall(a, snapshot).result();
}
std::variant<std::string, Bytes> folder_test(const SyncCall::Args& a) { return SyncCall(a, std::nullopt).result(); }

std::string written(std::variant<std::string, Bytes> r) {
  if (auto* e = std::get_if<Bytes>(&r)) {
    ADD_FAILURE() << "error of " << e->size() << " bytes, tag " << (e->size() >= 4 ? int((*e)[3]) : -1);
    return {};
  }
  return std::get<std::string>(std::move(r));
}
Bytes error_of(std::variant<std::string, Bytes> r) {
  if (std::holds_alternative<std::string>(r)) {
    ADD_FAILURE() << "success where an error was expected";
    return {};
  }
  return std::get<Bytes>(std::move(r));
}

// ---- apache2 behind a recording hop ----

// Every request the library sends is noted, performed on apache2 by libcurl, and its answer
// handed back as apache2 gave it (status, tags, body).
class RecordingHop {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    long status = 0;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  explicit RecordingHop(const ApacheDavPeer& dav) : dav_(dav) {}
  std::string url(const std::string& path) const { return peer_.url(path); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  PeerAnswer relay(const PeerRequest& r) {
    Seen s{r.method, r.target, r.headers, r.body, 0};
    PeerAnswer a;
    std::string head;
    CURL* c = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& line : r.header_lines) {
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "host" || name == "content-length" || name == "connection" || name == "transfer-encoding") continue;
      list = curl_slist_append(list, line.c_str());
    }
    const std::string target = dav_.url(r.target);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a safety net only
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    if (!ok) s.status = 0;
    a.status = ok ? static_cast<int>(s.status) : 502;
    a.reason = "X";
    // The answer's own headers that matter to the library; the hop frames the body itself.
    for (size_t at = 0; at < head.size();) {
      const size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end == std::string::npos ? head.size() : end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "etag" || name == "content-type" || name == "location" || name == "www-authenticate")
        a.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    std::lock_guard lock(m_);
    seen_.push_back(std::move(s));
    return a;
  }

  const ApacheDavPeer& dav_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  HttpPeer peer_{[this](const PeerRequest& r) { return relay(r); }};
};

std::string path_of(const std::string& folder) { return folder + kFile; }

// apache2 tags a file written within the last second weakly (which is read again a second later):
// a file dated back a minute is tagged strongly at once.
void date_back(const ApacheDavPeer& dav, const std::string& relative) {
  const auto path = dav.root() / relative;
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::minutes(1));
}

TEST(WebDavSyncExportApache, AFolderIsCreatedOnlyIfAbsentThenProvenByItsFileAlone) {
  ApacheDavPeer dav;
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.make_folder("sync");
  RecordingHop hop(dav);

  // The address without its trailing "/" still names the folder.
  const std::string stored = written(exchange({hop.url("/sync")}));
  EXPECT_EQ(fingerprints(stored), "1");
  EXPECT_EQ(st::parse_sync_snapshot(stored).device_id, "device-local-0001");
  EXPECT_EQ(dav.read_file("sync/" + kFile), stored);
  auto seen = hop.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, path_of("/sync/"));
  EXPECT_EQ(seen[0].status, 404);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, path_of("/sync/"));
  EXPECT_EQ(seen[1].headers["if-none-match"], "*");
  EXPECT_EQ(seen[1].headers.count("if-match"), 0u);
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].body, stored);
  EXPECT_EQ(seen[1].status, 201);
  for (const auto& s : seen) EXPECT_EQ(s.headers.count("authorization"), 0u) << "no user, no password";

  // A folder holding a valid file is proven by one GET.
  date_back(dav, "sync/" + kFile);
  EXPECT_EQ(written(folder_test({hop.url("/sync/")})), "");
  seen = hop.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].status, 200);

  // An empty folder needs its PROPFIND, answered by apache2's own multistatus.
  dav.make_folder("empty");
  EXPECT_EQ(written(folder_test({hop.url("/empty")})), "");
  seen = hop.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].target, path_of("/empty/"));
  EXPECT_EQ(seen[3].status, 404);
  EXPECT_EQ(seen[4].method, "PROPFIND");
  EXPECT_EQ(seen[4].target, "/empty/");
  EXPECT_EQ(seen[4].headers["depth"], "0");
  EXPECT_EQ(seen[4].status, 207);
}

TEST(WebDavSyncExportApache, AFileThatIsNoSnapshotIsNeverOverwritten) {
  ApacheDavPeer dav;
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.write_file("sync/" + kFile, "{}");
  date_back(dav, "sync/" + kFile);
  RecordingHop hop(dav);
  EXPECT_EQ(error_of(exchange({hop.url("/sync/")})), kInvalidResponse);
  EXPECT_EQ(error_of(folder_test({hop.url("/sync/")})), kInvalidResponse);
  EXPECT_EQ(dav.read_file("sync/" + kFile), "{}");
  for (const auto& s : hop.seen()) EXPECT_EQ(s.method, "GET") << "no write, no folder check";
}

TEST(WebDavSyncExportApache, BasicAuthorizationOfAUserWithAnEmptyPassword) {
  ApacheDavPeer dav({.basic_user = std::make_pair(std::string("u"), std::string(""))});
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.make_folder("sync");
  RecordingHop hop(dav);
  EXPECT_EQ(fingerprints(written(exchange({hop.url("/sync/"), true, "u", ""}))), "1");
  for (const auto& s : hop.seen()) EXPECT_EQ(s.header("authorization"), "Basic dTo=") << s.method;
  EXPECT_EQ(error_of(exchange({hop.url("/sync/"), true, "u", "x"})), kUnauthorized);
  EXPECT_EQ(error_of(folder_test({hop.url("/sync/"), true, "", ""})), kUnauthorized);
}

// ---- Scripted servers ----

// A server whose answers a test scripts by method and by that method's count.
class ScriptedDav {
 public:
  using Script = std::function<PeerAnswer(const std::string& method, int nth)>;
  explicit ScriptedDav(Script script) : script_(std::move(script)) {}
  std::string url(const std::string& path) const { return peer_.url(path); }
  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.method == method;
    return n;
  }
  std::vector<PeerRequest> requests() const { return peer_.requests(); }
  HttpPeer& peer() { return peer_; }

 private:
  PeerAnswer answer(const PeerRequest& r) {
    int nth = 0;
    {
      std::lock_guard lock(m_);
      nth = counts_[r.method]++;
    }
    return script_(r.method, nth);
  }
  Script script_;
  std::mutex m_;
  std::map<std::string, int> counts_;
  HttpPeer peer_{[this](const PeerRequest& r) { return answer(r); }};
};

PeerAnswer status(int code, std::string body = {}) {
  PeerAnswer a;
  a.status = code;
  a.reason = "X";
  a.body = std::move(body);
  return a;
}

PeerAnswer tagged(std::vector<std::string> tags, std::string body = kRemote) {
  PeerAnswer a = status(200, std::move(body));
  for (auto& t : tags) a.headers.emplace_back("ETag", std::move(t));
  return a;
}

TEST(WebDavSyncExport, AddressesAndSnapshotsRefusedBeforeAnyRequest) {
  ScriptedDav dav([](const std::string&, int) { return status(404); });
  const std::string http_url = dav.url("/sync/");
  const struct {
    const char* name;
    SyncCall::Args args;
    std::optional<std::string> snapshot;  // none: the folder test
    Bytes error;
  } cases[] = {
      {"http not allowed", {http_url, false}, kLocal, kInvalidConfiguration},
      {"http not allowed, test", {http_url, false}, std::nullopt, kInvalidConfiguration},
      {"user information", {"http://u:p@127.0.0.1:1/sync/"}, kLocal, kInvalidConfiguration},
      {"a bad address before a bad snapshot", {"http://127.0.0.1:1/a?b"}, "not json", kInvalidConfiguration},
      {"a bad snapshot", {http_url}, "not json", kInvalidResponse},
      {"a snapshot of a bad device id", {http_url}, R"({"schema_version":1,"device_id":"x"})", kInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(SyncCall(c.args, c.snapshot).result()), c.error);
  }
  EXPECT_TRUE(dav.requests().empty());
}

TEST(WebDavSyncExport, ReadsThatEndTheCallBeforeAnyWrite) {
  // A valid snapshot padded with white space to one byte over the limit: only its length refuses it.
  std::string over = kRemote;
  over.insert(over.size() - 1, std::string(4194305 - over.size(), ' '));
  PeerAnswer chunked = tagged({"\"t\""}, over);
  chunked.chunked = 65536;
  const struct {
    const char* name;
    PeerAnswer get;
    Bytes error;
  } cases[] = {
      {"no ETag", tagged({}), kInvalidResponse},
      {"two ETags", tagged({"\"a\"", "\"a\""}), kInvalidResponse},
      {"an ETag that is no tag", tagged({"abc"}), kInvalidResponse},
      {"4194305 bytes declared", tagged({"\"t\""}, over), kInvalidResponse},
      {"4194305 bytes declared, none sent: refused unread",
       [&] {
         PeerAnswer a = tagged({"\"t\""}, over);
         a.stall_after = 0;
         return a;
       }(),
       kInvalidResponse},
      {"4194305 bytes chunked", chunked, kInvalidResponse},
      {"no snapshot", tagged({"\"t\""}, "[]"), kInvalidResponse},
      {"a redirect is not followed",
       [] {
         PeerAnswer a = status(301);
         a.headers = {{"Location", "/elsewhere/zandrel-sync-v1.json"}};
         return a;
       }(),
       http(301)},
      {"206",
       [] {
         PeerAnswer a = tagged({"\"t\""});
         a.status = 206;
         return a;
       }(),
       http(206)},
      {"401", status(401), kUnauthorized},
      {"403", status(403), kUnauthorized},
      {"500", status(500), http(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDav dav([&](const std::string& method, int) { return method == "GET" ? c.get : status(500); });
    EXPECT_EQ(error_of(exchange({dav.url("/sync/")})), c.error);
    EXPECT_EQ(error_of(folder_test({dav.url("/sync/")})), c.error);
    EXPECT_EQ(dav.count("GET"), 2u) << "one read each, none repeated";
    EXPECT_EQ(dav.requests().size(), 2u) << "nothing written, no folder check";
  }
  // The largest file that passes is read whole.
  std::string padded = kRemote;
  padded.insert(padded.size() - 1, std::string(4194304 - padded.size(), ' '));
  ScriptedDav dav(
      [&](const std::string& method, int) { return method == "GET" ? tagged({"\"t\""}, padded) : status(204); });
  EXPECT_EQ(fingerprints(written(exchange({dav.url("/sync/")}))), "12");
}

TEST(WebDavSyncExport, ARefusedWriteStartsOverAtMostThreeTimes) {
  const struct {
    const char* name;
    int refusals;  // 412 answers before the write's own
    int last;
    std::optional<Bytes> error;
    size_t attempts;
  } cases[] = {
      {"412 three times, then 204", 3, 204, std::nullopt, 4},
      {"412 four times", 4, 204, http(412), 4},
      {"201 at once", 0, 201, std::nullopt, 1},
      {"200 at once", 0, 200, std::nullopt, 1},
      {"401", 0, 401, kUnauthorized, 1},
      {"409", 0, 409, http(409), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDav dav([&](const std::string& method, int nth) {
      if (method == "GET") return tagged({"\"v" + std::to_string(nth) + "\""});
      return status(nth < c.refusals ? 412 : c.last);
    });
    auto r = exchange({dav.url("/sync/")});
    if (c.error) {
      EXPECT_EQ(error_of(std::move(r)), *c.error);
    } else {
      EXPECT_EQ(fingerprints(written(std::move(r))), "12");
    }
    EXPECT_EQ(dav.count("GET"), c.attempts);
    EXPECT_EQ(dav.count("PUT"), c.attempts);
  }
}

TEST(WebDavSyncExport, CancelledWhileTheWriteIsInFlight) {
  ScriptedDav dav([](const std::string& method, int) {
    PeerAnswer a = status(404);
    a.stall_head = method == "PUT";
    return a;
  });
  SyncCall call({dav.url("/sync/")}, kLocal);
  ASSERT_TRUE(dav.peer().wait_requests(2));
  call.cancel();
  EXPECT_EQ(error_of(call.result()), kCancelled);
  EXPECT_TRUE(dav.peer().wait_connections_ended(1)) << "the write in flight is abandoned";
}

std::string multistatus(const std::string& ns, const std::string& type) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"" + ns +
         "\"><D:response><D:href>/sync/</D:href><D:propstat><D:prop><D:resourcetype>" + type +
         "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

TEST(WebDavSyncExport, TheFolderCheckWantsAMultistatusShowingACollection) {
  const std::string folder = multistatus("DAV:", "<D:collection/>");
  const struct {
    const char* name;
    PeerAnswer propfind;
    std::optional<Bytes> error;
  } cases[] = {
      {"a DAV: collection", status(207, folder), std::nullopt},
      {"no DAV: namespace", status(207, multistatus("", "<D:collection/>")), kInvalidResponse},
      {"a file", status(207, multistatus("DAV:", "")), kInvalidResponse},
      {"over 64 KiB", status(207, folder + std::string(65537 - folder.size(), ' ')), kInvalidResponse},
      {"200", status(200, folder), http(200)},
      {"401", status(401), kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDav dav([&](const std::string& method, int) { return method == "PROPFIND" ? c.propfind : status(404); });
    auto r = folder_test({dav.url("/sync"), true, "u", "p"});
    if (c.error) {
      EXPECT_EQ(error_of(std::move(r)), *c.error);
    } else {
      EXPECT_EQ(written(std::move(r)), "");
    }
    const auto seen = dav.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/sync/" + kFile);
    EXPECT_EQ(seen[1].method, "PROPFIND");
    EXPECT_EQ(seen[1].target, "/sync/");
    EXPECT_EQ(seen[1].header("depth"), "0");
    EXPECT_EQ(seen[1].header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(seen[1].body, R"(<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>)");
    EXPECT_EQ(seen[1].header("authorization"), "Basic dTpw");
  }
}

}  // namespace webdav_sync_abi_test
}  // namespace
