// The online subtitle service as a host program drives it through the exports: construction,
// check, search and fetch against the loopback fakes of OpenSubtitles, Assrt and a file host,
// the documents and errors as the host reads them, one cancellation ending two calls, and the
// object released while its check is held.

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fake_subtitle_services/fake_subtitle_services.h"
#include "sources_host.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace subtitles_test {

using testing_support::AssrtFakeItem;
using testing_support::FakeAssrtServer;
using testing_support::FakeOpenSubtitlesServer;
using testing_support::OpenSubtitlesFile;
using testing_support::OpenSubtitlesHit;
using testing_support::ReplyGate;
using testing_support::SubtitleFileHost;
using zandrel::ffi::Bytes;

using namespace sources_host;

const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

// The host's view of an OnlineSubtitleError value.
struct Error {
  std::string kind;
  uint32_t value = 0;  // seconds or status
  bool operator==(const Error&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.kind << " " << e.value; }

Error error_of_bytes(const Bytes& b) {
  static const char* kNames[] = {"?",
                                 "Unauthorized",
                                 "Forbidden",
                                 "RateLimited",
                                 "Http",
                                 "InsecureLink",
                                 "Unsupported",
                                 "Archive",
                                 "SizeLimit",
                                 "InvalidSubtitle",
                                 "InvalidConfiguration",
                                 "InvalidResponse",
                                 "Unavailable",
                                 "Cancelled"};
  zandrel::ffi::Reader in(b);
  const int32_t tag = in.i32();
  if (tag < 1 || tag > 13) return {"unknown tag " + std::to_string(tag)};
  Error e{kNames[tag]};
  if (tag == 3) e.value = in.u32();
  if (tag == 4) e.value = in.u16();
  return e;
}

const Error kInvalidConfiguration{"InvalidConfiguration"};
const Error kCancelled{"Cancelled"};

// A constructor's outcome: the object (0 on failure) or the error.
struct Made {
  uint64_t service = 0;
  std::optional<Error> error;
};

Made make(const std::string& provider, std::optional<std::string> fixture_base) {
  Status st;
  Made m;
  m.service = api().hostbind_remote_sources_ffi_fn_constructor_onlinesubtitleservice_new(to_buf(provider),
                                                                                         value_buf(fixture_base), &st);
  if (st.st.code == 1) m.error = error_of_bytes(st.error());
  EXPECT_NE(st.st.code, 2) << st.message();
  return m;
}

void release(uint64_t service) {
  Status st;
  if (service) api().hostbind_remote_sources_ffi_fn_free_onlinesubtitleservice(service, &st);
}

uint64_t clone(uint64_t service) {
  Status st;
  return api().hostbind_remote_sources_ffi_fn_clone_onlinesubtitleservice(service, &st);
}

// A cancellation token held by the test.
class Token {
 public:
  Token() {
    Status st;
    handle_ = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
  }
  ~Token() {
    Status st;
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(handle_, &st);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  uint64_t give() const {
    Status st;
    return api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(handle_, &st);
  }
  void cancel() const {
    Status st;
    api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(give(), &st);
  }

 private:
  uint64_t handle_ = 0;
};

struct Document {
  std::string name, format, text;
  bool operator==(const Document&) const = default;
};

// One asynchronous call to its end. Its future is freed with it.
class Pending {
 public:
  enum class Shape { Void, Bytes, Documents };
  Pending(uint64_t future, Shape shape) : future_(future), shape_(shape) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (shape_ == Shape::Void) {
      api().ffi_remote_sources_ffi_hostbind_future_free_void(future_);
    } else {
      api().ffi_remote_sources_ffi_hostbind_future_free_buffer(future_);
    }
  }

  // The error, or none on success.
  std::optional<Error> error() {
    Status st;
    Ready r;
    if (shape_ == Shape::Void) {
      EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_void, future_));
      api().ffi_remote_sources_ffi_hostbind_future_complete_void(future_, &st);
    } else {
      EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, future_));
      out_ = take(api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(future_, &st));
    }
    EXPECT_NE(st.st.code, 2) << st.message();
    if (st.st.code == 1) return error_of_bytes(st.error());
    return std::nullopt;
  }
  std::string text() {
    if (auto e = error()) {
      ADD_FAILURE() << "error " << *e;
      return {};
    }
    return zandrel::ffi::decode<std::string>(out_);
  }
  std::vector<Document> documents() {
    if (auto e = error()) {
      ADD_FAILURE() << "error " << *e;
      return {};
    }
    zandrel::ffi::Reader in(out_);
    std::vector<Document> docs(in.length());
    for (auto& d : docs) {
      d.name = zandrel::ffi::Codec<std::string>::read(in);
      d.format = zandrel::ffi::Codec<std::string>::read(in);
      const Bytes b = zandrel::ffi::Codec<Bytes>::read(in);
      d.text.assign(b.begin(), b.end());
    }
    EXPECT_EQ(in.remaining(), 0u);
    return docs;
  }

 private:
  uint64_t future_;
  Shape shape_;
  Bytes out_;
};

std::unique_ptr<Pending> check(uint64_t service, const std::string& credentials, const Token& token) {
  return std::make_unique<Pending>(api().hostbind_remote_sources_ffi_fn_method_onlinesubtitleservice_check(
                                       clone(service), bytes_buf(credentials), token.give()),
                                   Pending::Shape::Void);
}

std::unique_ptr<Pending> search(uint64_t service, const std::string& query, const std::string& credentials,
                                const Token& token) {
  return std::make_unique<Pending>(api().hostbind_remote_sources_ffi_fn_method_onlinesubtitleservice_search(
                                       clone(service), bytes_buf(query), bytes_buf(credentials), token.give()),
                                   Pending::Shape::Bytes);
}

std::unique_ptr<Pending> fetch(uint64_t service, const std::string& item, std::optional<std::string> preference,
                               const std::string& credentials, const Token& token) {
  return std::make_unique<Pending>(
      api().hostbind_remote_sources_ffi_fn_method_onlinesubtitleservice_fetch(
          clone(service), bytes_buf(item), value_buf(preference), bytes_buf(credentials), token.give()),
      Pending::Shape::Documents);
}

// A service object released with the test.
struct Service {
  uint64_t handle = 0;
  Service(const std::string& provider, const std::string& base) {
    Made m = make(provider, base);
    EXPECT_FALSE(m.error) << *m.error;
    handle = m.service;
  }
  ~Service() { release(handle); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
};

const std::string kKey = R"({"key":"k"})";

// ---- Construction ----

TEST(OnlineSubtitleServiceNew, ProvidersAndBases) {
  FakeAssrtServer assrt(FakeAssrtServer::Options{.base_path = "/api"});
  assrt.add_key("k");
  const std::string port = std::to_string(assrt.port());
  struct Case {
    const char* name;
    std::string provider;
    std::optional<std::string> base;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"opensubtitles in lower case", "opensubtitles", std::nullopt, false},
      {"Assrt after a space", " Assrt", std::nullopt, false},
      {"the built-in OpenSubtitles base", "OpenSubtitles", std::nullopt, true},
      {"the built-in Assrt base", "Assrt", std::nullopt, true},
      {"localhost", "OpenSubtitles", "http://localhost:" + port + "/api", false},
      {"https", "OpenSubtitles", "https://127.0.0.1:" + port + "/api", false},
      {"a query", "OpenSubtitles", "http://127.0.0.1:" + port + "/api?q", false},
      {"a fragment", "OpenSubtitles", "http://127.0.0.1:" + port + "/api#f", false},
      {"a user name", "OpenSubtitles", "http://u@127.0.0.1:" + port + "/api", false},
      {"IPv6 loopback", "OpenSubtitles", "http://[::1]:9000/x/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = make(c.provider, c.base);
    if (c.ok) {
      EXPECT_FALSE(m.error);
      EXPECT_NE(m.service, 0u);
    } else {
      EXPECT_EQ(m.error, kInvalidConfiguration);
    }
    release(m.service);
  }
  // The path /api becomes /api/, under which the probe's path resolves.
  Service s("Assrt", "http://127.0.0.1:" + port + "/api");
  Token t;
  EXPECT_EQ(check(s.handle, kKey, t)->error(), std::nullopt);
  ASSERT_EQ(assrt.requests().size(), 1u);
  EXPECT_EQ(assrt.requests()[0].path, "/api/user/quota");
  EXPECT_TRUE(assrt.unexpected_requests().empty());
}

// ---- check ----

TEST(OnlineSubtitleServiceCheck, CredentialsAndOutcomes) {
  FakeOpenSubtitlesServer open;
  open.add_key("k");
  Service os("OpenSubtitles", open.base_url());
  Token live;
  Token cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::string credentials;
    const Token* token;
    std::optional<Error> want;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"no key", "{}", &live, kInvalidConfiguration, 0},
      {"no key, cancelled", "{}", &cancelled, kInvalidConfiguration, 0},
      {"not JSON", "{", &live, kInvalidConfiguration, 0},
      {"a key of three spaces", R"({"key":"   "})", &live, kInvalidConfiguration, 0},
      {"cancelled before", kKey, &cancelled, kCancelled, 0},
      {"a null bearer and another member", R"({"key":"k","bearer":null,"more":[1]})", &live, std::nullopt, 1},
      {"a key not accepted", R"({"key":"other"})", &live, Error{"Unauthorized"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = open.request_count();
    EXPECT_EQ(check(os.handle, c.credentials, *c.token)->error(), c.want);
    EXPECT_EQ(open.request_count(), before + c.sent);
  }
  open.script(FakeOpenSubtitlesServer::kSearch, {.body = "not JSON"});
  EXPECT_EQ(check(os.handle, kKey, live)->error(), Error{"InvalidResponse"});

  FakeAssrtServer assrt;
  assrt.add_key("k");
  assrt.set_quota(0);
  Service as("Assrt", assrt.base_url());
  EXPECT_EQ(check(as.handle, kKey, live)->error(), (Error{"RateLimited", 60}));
  const auto paused = search(as.handle, R"({"title":"Show"})", kKey, live)->error();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->kind, "RateLimited");
  EXPECT_GE(paused->value, 59u);
  EXPECT_LE(paused->value, 60u);
  EXPECT_EQ(assrt.request_count(), 1u);
  EXPECT_TRUE(open.unexpected_requests().empty());
  EXPECT_TRUE(assrt.unexpected_requests().empty());
}

// ---- search ----

TEST(OnlineSubtitleServiceSearch, TheMatchListAsTheHostReadsIt) {
  FakeOpenSubtitlesServer open;
  open.add_key("k");
  Service os("OpenSubtitles", open.base_url());
  Token t;
  EXPECT_EQ(search(os.handle, R"({"title":"Nothing"})", kKey, t)->text(), "[]");
  OpenSubtitlesHit hit;
  hit.ratings = 8.0;
  hit.files = {OpenSubtitlesFile{5, "a.vtt", "x"}};
  open.add_hit(hit);
  OpenSubtitlesHit full;
  full.language = "en";
  full.moviehash_match = true;
  full.ratings = 6.5;
  full.download_count = 12;
  full.files = {OpenSubtitlesFile{6, "b.txt", "x"}};
  open.add_hit(full);
  EXPECT_EQ(search(os.handle, R"({"title":"Movie","season":null,"extra":1})", kKey, t)->text(),
            R"([{"id":5,"name":"a.vtt","language":null,"format":"vtt","exact":false,"rating":8.0,"downloads":null},)"
            R"({"id":6,"name":"b.txt","language":"en","format":null,"exact":true,"rating":6.5,"downloads":12}])");
  struct Case {
    const char* name;
    std::string query;
    std::string credentials;
  };
  const std::vector<Case> refused = {{"no title", R"({"tmdbId":5})", kKey},
                                     {"a season of the wrong type", R"({"title":"a","season":"1"})", kKey},
                                     {"text after the query", R"({"title":"a"} x)", kKey},
                                     {"no key", R"({"title":"a"})", R"({"bearer":"b"})"},
                                     {"nothing to search by", R"({"title":"  "})", kKey}};
  const size_t before = open.request_count();
  for (const auto& c : refused)
    EXPECT_EQ(search(os.handle, c.query, c.credentials, t)->error(), kInvalidConfiguration) << c.name;
  EXPECT_EQ(open.request_count(), before);
  EXPECT_TRUE(open.unexpected_requests().empty());
}

// ---- fetch ----

TEST(OnlineSubtitleServiceFetch, DocumentsAndRefusals) {
  FakeOpenSubtitlesServer open;
  SubtitleFileHost files;
  open.add_key("k");
  files.add_file("/a.srt", kSrt);
  OpenSubtitlesHit hit;
  hit.files = {OpenSubtitlesFile{7, "a.srt", files.url("a.srt")}, OpenSubtitlesFile{8, "b.srt", "http://10.0.0.1/b"}};
  open.add_hit(hit);
  open.set_quota(1, std::nullopt);
  Service os("OpenSubtitles", open.base_url());
  Token t;
  const auto docs = fetch(os.handle, R"({"id":7,"name":"a.srt","exact":false})", "   ", kKey, t)->documents();
  EXPECT_EQ(docs, (std::vector<Document>{{"a.srt", "srt", kSrt}}));
  // The quota's last download paused the object: the next call is refused unsent.
  const size_t sent = open.request_count();
  const auto paused = fetch(os.handle, R"({"id":8,"name":"b.srt","exact":false})", std::nullopt, kKey, t)->error();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->kind, "RateLimited");
  EXPECT_EQ(open.request_count(), sent);

  Service fresh("OpenSubtitles", open.base_url());
  EXPECT_EQ(fetch(fresh.handle, R"({"id":8,"name":"b.srt","exact":false})", std::nullopt, kKey, t)->error(),
            Error{"InsecureLink"});
  const size_t before = open.request_count();
  EXPECT_EQ(fetch(fresh.handle, R"({"id":0,"name":"z.srt","exact":false})", std::nullopt, kKey, t)->error(),
            kInvalidConfiguration);
  EXPECT_EQ(fetch(fresh.handle, R"({"id":7,"name":"a.srt"})", std::nullopt, kKey, t)->error(), kInvalidConfiguration);
  EXPECT_EQ(open.request_count(), before);
  EXPECT_TRUE(open.unexpected_requests().empty());
}

// ---- Cancellation and release ----

TEST(OnlineSubtitleServiceCancel, OneCancelEndsASearchAndAFetch) {
  FakeOpenSubtitlesServer open;
  SubtitleFileHost files;
  open.add_key("k");
  files.add_file("/a.srt", kSrt);
  OpenSubtitlesHit hit;
  hit.files = {OpenSubtitlesFile{7, "a.srt", files.url("a.srt")}};
  open.add_hit(hit);
  auto search_gate = std::make_shared<ReplyGate>();
  auto file_gate = std::make_shared<ReplyGate>();
  open.script(FakeOpenSubtitlesServer::kSearch, {.hold = search_gate});
  files.script("/a.srt", {.hold = file_gate});
  Service os("OpenSubtitles", open.base_url());
  Token t;
  auto s = search(os.handle, R"({"title":"Movie"})", kKey, t);
  auto f = fetch(os.handle, R"({"id":7,"name":"a.srt","exact":false})", std::nullopt, kKey, t);
  ASSERT_TRUE(search_gate->wait_held());
  ASSERT_TRUE(file_gate->wait_held());  // the fetch is in its download
  t.cancel();
  EXPECT_EQ(s->error(), kCancelled);
  EXPECT_EQ(f->error(), kCancelled);
  search_gate->release();
  file_gate->release();
  // The object is still usable after its calls were cancelled.
  Token other;
  EXPECT_EQ(search(os.handle, R"({"title":"Movie"})", kKey, other)->error(), std::nullopt);
}

TEST(OnlineSubtitleServiceRelease, ACheckHeldWhileTheObjectGoesCompletes) {
  FakeAssrtServer assrt;
  assrt.add_key("k");
  auto gate = std::make_shared<ReplyGate>();
  assrt.script(FakeAssrtServer::kQuota, {.hold = gate});
  Made m = make("Assrt", assrt.base_url());
  ASSERT_FALSE(m.error);
  Token t;
  auto pending = check(m.service, kKey, t);
  ASSERT_TRUE(gate->wait_held());
  release(m.service);
  gate->release();
  EXPECT_EQ(pending->error(), std::nullopt);
}

}  // namespace subtitles_test
}  // namespace
