// Signed URL refresh through the exports of the dlopen-ed test library, as a host program uses it:
// the host's UrlRefreshProvider and a native refresh made by the probe, installed on a player and
// asked by its HTTP sources when nginx (or a loopback TLS peer) rejects a signed link with 403.
#include <future>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/test_ca.h"
#include "http_peer/http_peer.h"
#include "player_host.h"

namespace {
namespace url_refresh_abi_test {

using namespace player_host;

// ---- the host's provider ----

struct ProviderCall {
  std::string cache_key;
  std::string expired_uri;
  std::string reason;
  std::string thread;
  bool on_io_worker = false;
};

bool on_io_worker() {
  Status st;
  const int8_t r = probe().hostbind_player_probe_fn_func_probe_on_io_worker(&st);
  expect_ok(st, "probe_on_io_worker");
  return r == 1;
}

// A UrlRefreshProvider through the generated table: answers every call with a replacement or
// none, fails it with status 2, or holds it until released; records each call with its thread.
class HostProvider {
 public:
  HostProvider() : state_(std::make_shared<State>()) { register_table(); }
  ~HostProvider() { release(); }  // never leaves a library thread held
  HostProvider(const HostProvider&) = delete;
  HostProvider& operator=(const HostProvider&) = delete;

  // A new handle for one hand-over to the library, which frees it once.
  uint64_t handle() { return handles().add(state_); }

  void answer(std::optional<pl::MediaSource> replacement) {
    std::lock_guard lock(state_->m);
    state_->replacement = std::move(replacement);
    state_->failure.reset();
  }
  void fail(std::string message) {
    std::lock_guard lock(state_->m);
    state_->failure = std::move(message);
  }
  void hold() {
    std::lock_guard lock(state_->m);
    state_->held = true;
  }
  void release() {
    std::lock_guard lock(state_->m);
    state_->held = false;
    state_->cv.notify_all();
  }

  std::vector<ProviderCall> calls() const {
    std::lock_guard lock(state_->m);
    return state_->calls;
  }
  int returned() const {
    std::lock_guard lock(state_->m);
    return state_->returned;
  }
  int frees() const {
    std::lock_guard lock(state_->m);
    return state_->frees;
  }
  bool wait_calls(size_t n) const {
    return wait([&] { return state_->calls.size() >= n; });
  }
  bool wait_returned(int n) const {
    return wait([&] { return state_->returned >= n; });
  }
  bool wait_freed(int n = 1) const {
    return wait([&] { return state_->frees >= n; });
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::optional<pl::MediaSource> replacement;
    std::optional<std::string> failure;
    bool held = false;
    std::vector<ProviderCall> calls;
    int returned = 0;
    int frees = 0;
  };

  bool wait(const std::function<bool()>& done) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, kPatience, done);
  }
  static HandleRegistry<State>& handles() {
    static HandleRegistry<State> r("URL refresh provider", 0x5000);
    return r;
  }
  static void refresh_url(uint64_t h, HostbindBuffer key, HostbindBuffer uri, HostbindBuffer reason,
                          HostbindBuffer* ret, HostbindCallStatus* st) {
    ProviderCall call{take_text(key), take_text(uri), take_text(reason), thread_name(), on_io_worker()};
    auto s = handles().find(h);
    if (!s) return;
    std::unique_lock lock(s->m);
    s->calls.push_back(call);
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return !s->held; });
    if (s->failure) {
      st->code = 2;
      st->error_buf = to_buf(*s->failure);
    } else {
      *ret = value_buf(s->replacement);
    }
    ++s->returned;
    s->cv.notify_all();
  }
  static void on_free(uint64_t h) { handles().free(h); }
  static void register_table() {
    static const HostbindVtableUrlRefreshProvider table{refresh_url, on_free};
    static std::once_flag once;
    std::call_once(once, [] { api().hostbind_player_fn_init_callback_vtable_urlrefreshprovider(&table); });
  }

  std::shared_ptr<State> state_;
};

// ---- installing ----

Bytes provider_bytes(std::optional<uint64_t> handle) { return zandrel::ffi::encode(handle); }

// The call's status message, "" on success.
std::string set_provider_bytes(Player& p, const Bytes& bytes) {
  Status st;
  api().hostbind_player_fn_method_player_set_url_refresh_provider(p.ref(), to_buf(bytes), &st);
  return st.code() == 0 ? "" : st.message();
}
void set_provider(Player& p, HostProvider* provider) {
  EXPECT_EQ(set_provider_bytes(p, provider_bytes(provider ? std::optional(provider->handle()) : std::nullopt)), "");
}

// A native refresh answering every call with `replacement`; the host's handle.
uint64_t native_refresh(const std::optional<pl::MediaSource>& replacement) {
  Status st;
  const uint64_t h = probe().hostbind_player_probe_fn_func_probe_native_url_refresh(value_buf(replacement), &st);
  expect_ok(st, "probe_native_url_refresh");
  return h;
}
// Hands `native` over (the call takes that reference); the status message, "" on success.
std::string set_native(uint64_t player, uint64_t native) {
  Status st;
  api().hostbind_player_fn_func_set_native_url_refresh(player, native, &st);
  return st.code() == 0 ? "" : st.message();
}

// ---- media ----

// nginx serving the fixture MP4 and a folder without an index, which it answers with 403.
struct Served {
  testing_support::TempDir root{"player-refresh"};
  std::unique_ptr<testing_support::NginxPeer> nginx;

  Served() {
    std::filesystem::copy_file(mp4_fixture(), root / "main.mp4");
    std::filesystem::create_directory(root / "expired");
    nginx = std::make_unique<testing_support::NginxPeer>(root.path());
  }
  std::string expired() const { return nginx->url("/expired/"); }
  pl::MediaSource fresh() const { return source(nginx->url("/main.mp4")); }
};

pl::MediaSource keyed(std::string uri, std::optional<std::string> key) {
  pl::MediaSource s = source(std::move(uri));
  s.cache_key = std::move(key);
  return s;
}

// Loads `s` and waits for its outcome: "StateChanged(Ready)" or "Error(...)".
std::string load_outcome(Player& p, RecordingListener& l, const pl::MediaSource& s) {
  const size_t from = l.size();
  if (auto e = p.load(s)) return "refused: " + describe(*e);
  auto at = l.wait_event(
      [](const pl::PlayerEvent& e) {
        auto* st = std::get_if<pl::PlayerEvent::StateChanged>(&e.value);
        return std::holds_alternative<pl::PlayerEvent::Error>(e.value) || (st && st->state == pl::PlaybackState::Ready);
      },
      from);
  return at ? describe(l.calls()[*at].event) : "no outcome: " + joined(l.described());
}

constexpr const char* kReady = "StateChanged(Ready)";
constexpr const char* kDeclined = "Error(Source: HTTP 403 Forbidden: URL refresh declined)";
constexpr const char* kRejected = "Error(Source: HTTP 403 Forbidden)";

// Every call came on a blocking-job thread of the I/O runtime: none of the player's own threads
// and no runtime worker, whose stall would hold up every transfer.
void expect_off_the_players_threads(const std::vector<ProviderCall>& calls) {
  for (const auto& c : calls) {
    EXPECT_EQ(c.thread, "zandrel-io") << "the runtime's pool for blocking work";
    EXPECT_FALSE(c.on_io_worker) << "called on a worker thread of the I/O runtime";
  }
}

TEST(PlayerUrlRefresh, A403AsksTheHostsProviderOnceAndItsAnswerDecidesTheLoad) {
  Served served;
  ASSERT_EQ(served.nginx->error(), "");
  const auto ca = testing_support::TestCa::generate();
  trust_certificate(ca.caCertificatePem);
  testing_support::HttpPeer tls(
      [](const testing_support::PeerRequest&) {
        testing_support::PeerAnswer a;
        a.status = 403;
        a.reason = "Forbidden";
        return a;
      },
      std::make_pair(ca.serverCertificatePem, ca.serverKeyPem));

  enum class Answer { Fresh, None, Failure };
  const struct {
    const char* name;
    std::string uri;
    std::optional<std::string> key;
    Answer answer;
    std::string outcome;
    size_t calls;
  } cases[] = {
      {"a replacement", served.expired(), "asset-1", Answer::Fresh, kReady, 1},
      {"no replacement", served.expired(), "asset-1", Answer::None, kDeclined, 1},
      {"a failure status", served.expired(), "asset-1", Answer::Failure, kDeclined, 1},
      {"no cache key", served.expired(), std::nullopt, Answer::Fresh, kRejected, 0},
      {"https to http", tls.url("/signed.mp4"), "asset-2", Answer::Fresh, "Error(Source: insecure refreshed URL)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProvider provider;
    if (c.answer == Answer::Fresh) provider.answer(served.fresh());
    if (c.answer == Answer::Failure) provider.fail("the media server is down");
    RecordingListener l;
    auto p = Player::create(l);
    set_provider(p, &provider);
    EXPECT_EQ(load_outcome(p, l, keyed(c.uri, c.key)), c.outcome);
    const auto calls = provider.calls();
    ASSERT_EQ(calls.size(), c.calls);
    for (const auto& call : calls) {
      EXPECT_EQ(call.cache_key, *c.key);
      EXPECT_EQ(call.expired_uri, c.uri);
      EXPECT_EQ(call.reason, "HTTP 403 Forbidden");
    }
    expect_off_the_players_threads(calls);
    p.release();
    EXPECT_TRUE(provider.wait_freed()) << "the player lets the provider go";
  }
}

TEST(PlayerUrlRefresh, TheRefresherInstalledLastServesTheNextLoad) {
  Served served;
  ASSERT_EQ(served.nginx->error(), "");
  HostProvider provider;  // declines
  RecordingListener l;
  auto p = Player::create(l);
  const auto load = [&] { return load_outcome(p, l, keyed(served.expired(), "asset-1")); };

  // The host gives its only handle away: the player's reference keeps the refresh.
  EXPECT_EQ(set_native(p.ref(), native_refresh(served.fresh())), "");
  EXPECT_EQ(load(), kReady) << "the native refresh";
  set_provider(p, nullptr);
  EXPECT_EQ(load(), kRejected) << "no provider after the native refresh leaves no refresher";

  EXPECT_EQ(set_native(p.ref(), native_refresh(served.fresh())), "");
  set_provider(p, &provider);
  EXPECT_EQ(load(), kDeclined) << "the host's provider after the native refresh";
  EXPECT_EQ(provider.calls().size(), 1u);
  EXPECT_EQ(set_native(p.ref(), native_refresh(std::nullopt)), "");
  EXPECT_EQ(load(), kDeclined) << "a native refresh without a replacement";
  EXPECT_EQ(provider.calls().size(), 1u) << "the native refresh replaced the provider";
  EXPECT_TRUE(provider.wait_freed()) << "a replaced provider is let go";
}

// The teardown cancels the load whose read waits for the provider; it does not wait for the
// provider's call, which goes on until the host lets it return.
TEST(PlayerUrlRefresh, AProviderHeldInItsCallNeverDelaysTheTeardown) {
  Served served;
  ASSERT_EQ(served.nginx->error(), "");
  const auto baseline = thread_baseline();
  for (const char* end : {"begin_stop", "release of the last handle"}) {
    SCOPED_TRACE(end);
    HostProvider provider;
    provider.answer(served.fresh());
    provider.hold();
    RecordingListener l;
    auto p = Player::create(l);
    set_provider(p, &provider);
    ASSERT_EQ(describe(p.load(keyed(served.expired(), "asset-1"))), "none");
    ASSERT_TRUE(provider.wait_calls(1));
    auto ended = std::async(std::launch::async, [&] {
      if (std::string(end) == "begin_stop") {
        p.begin_stop().wait();
      } else {
        p.release();
      }
    });
    EXPECT_EQ(ended.wait_for(kPatience), std::future_status::ready) << "the teardown waited for the provider";
    EXPECT_EQ(provider.returned(), 0) << "the provider was still held when the teardown completed";
    provider.release();
    ended.wait();
    EXPECT_TRUE(provider.wait_returned(1));
    for (const auto& e : l.described()) EXPECT_EQ(e.rfind("Error(", 0), std::string::npos) << e;
    p.release();
    EXPECT_TRUE(provider.wait_freed()) << "the player and the finished call let the provider go";
    EXPECT_EQ(provider.calls().size(), 1u);
    expect_off_the_players_threads(provider.calls());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerUrlRefresh, ABrokenArgumentIsRefusedWithItsNameAndInstallsNothing) {
  Served served;
  ASSERT_EQ(served.nginx->error(), "");
  HostProvider provider;
  provider.answer(served.fresh());
  RecordingListener l;
  auto p = Player::create(l);

  Bytes junk = provider_bytes(provider.handle());
  junk.push_back(0);
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"an empty buffer", {}, "not enough bytes remaining in buffer (0 < 1)"},
      {"a tag of 2", {2}, "unexpected tag byte for Option"},
      {"a handle cut short", {1, 0, 0, 0}, "not enough bytes remaining in buffer (3 < 8)"},
      {"a byte after the handle", junk, "junk data left in buffer after lifting (count: 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_provider_bytes(p, c.bytes), "Failed to convert arg 'provider': " + c.error) << c.name;
  }
  EXPECT_TRUE(provider.wait_freed()) << "the handle read before the junk is the library's, freed once";

  const uint64_t native = native_refresh(served.fresh());
  EXPECT_EQ(set_native(p.ref(), 0), "Failed to convert arg 'refresh': null handle");
  Status st;
  const uint64_t kept = api().hostbind_player_fn_clone_nativeurlrefresh(native, &st);
  expect_ok(st, "clone native refresh");
  EXPECT_EQ(set_native(0, kept), "Failed to convert arg 'player': null handle");
  api().hostbind_player_fn_free_nativeurlrefresh(native, &st);
  expect_ok(st, "free native refresh");

  EXPECT_EQ(load_outcome(p, l, keyed(served.expired(), "asset-1")), kRejected) << "no refresher was installed";
  EXPECT_TRUE(provider.calls().empty());
}

}  // namespace url_refresh_abi_test
}  // namespace
