#include "host_transport/scripted_transport_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

using Api = zandrel::harness::RemoteSourcesFfiApi;
using Bytes = std::vector<uint8_t>;

// A call status whose error buffer goes back to the library.
struct CallStatus {
  Api& api;
  HostbindCallStatus st{0, {0, 0, nullptr}};
  explicit CallStatus(Api& a) : api(a) {}
  CallStatus(const CallStatus&) = delete;
  CallStatus& operator=(const CallStatus&) = delete;
  ~CallStatus() {
    if (st.error_buf.data) api.ffi_remote_sources_ffi_hostbind_buffer_free(st.error_buf, &st);
  }
};

Bytes take(Api& api, HostbindBuffer b) {
  Bytes out(b.data, b.data + b.len);
  CallStatus st(api);
  api.ffi_remote_sources_ffi_hostbind_buffer_free(b, &st.st);
  return out;
}

HostbindBuffer give(Api& api, const Bytes& b) {
  CallStatus st(api);
  HostbindForeignBytes fb{static_cast<int32_t>(b.size()), b.data()};
  return api.ffi_remote_sources_ffi_hostbind_buffer_from_bytes(fb, &st.st);
}

// The interface's big-endian values, read as the host's own binding would.
struct WireReader {
  const Bytes& b;
  size_t at = 0;
  uint64_t be(size_t k) {
    if (b.size() - at < k) throw std::runtime_error("short value from the library");
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = (v << 8) | b[at + i];
    at += k;
    return v;
  }
  bool tag() { return be(1) == 1; }
  Bytes raw() {
    const size_t n = static_cast<size_t>(static_cast<int32_t>(be(4)));
    if (b.size() - at < n) throw std::runtime_error("short value from the library");
    Bytes out(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  }
  std::string text() {
    const Bytes v = raw();
    return std::string(v.begin(), v.end());
  }
};

// A future polled once and waited for to the end. The continuation holds the wait's state, so
// that it wakes the waiter after letting go of the lock: woken under it, the waiter would only
// block on the lock again.
class Wait {
 public:
  void run(void (*poll)(uint64_t, HostbindFutureContinuation, uint64_t), uint64_t f) {
    poll(f, continuation, reinterpret_cast<uint64_t>(new std::shared_ptr<State>(state_)));
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->fired; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
  };
  static void continuation(uint64_t data, int8_t) {
    const std::unique_ptr<std::shared_ptr<State>> held(reinterpret_cast<std::shared_ptr<State>*>(data));
    const std::shared_ptr<State> s = *held;
    {
      std::lock_guard lock(s->m);
      s->fired = true;
    }
    s->cv.notify_one();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A request's end, watched while the host works: the continuation comes exactly once (ended, or
// the host's free of the future), possibly from another thread after the watcher returned, so
// the watch is shared between the two.
struct EndWatch {
  std::atomic<bool> ended{false};
  std::atomic<int> refs{2};
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  static void continuation(uint64_t data, int8_t) {
    auto* self = reinterpret_cast<EndWatch*>(data);
    self->ended.store(true);
    self->release();
  }
};

class Watcher {
 public:
  Watcher(Api& api, uint64_t request) : api_(api), watch_(new EndWatch) {
    CallStatus st(api);
    future_ = api.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_ended(
        api.hostbind_remote_sources_ffi_fn_clone_sourceshttprequest(request, &st.st));
    api.ffi_remote_sources_ffi_hostbind_future_poll_void(future_, EndWatch::continuation,
                                                         reinterpret_cast<uint64_t>(watch_));
  }
  // Only true before the destructor: the free of the future fires the continuation too.
  bool ended() const { return watch_->ended.load(); }
  const std::atomic<bool>& flag() const { return watch_->ended; }
  ~Watcher() {
    api_.ffi_remote_sources_ffi_hostbind_future_free_void(future_);
    watch_->release();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Api& api_;
  EndWatch* watch_;
  uint64_t future_ = 0;
};

uint64_t clone_request(Api& api, uint64_t r) {
  CallStatus st(api);
  return api.hostbind_remote_sources_ffi_fn_clone_sourceshttprequest(r, &st.st);
}

void free_request(Api& api, uint64_t r) {
  CallStatus st(api);
  api.hostbind_remote_sources_ffi_fn_free_sourceshttprequest(r, &st.st);
}

// `complete` with a body in its wire form, a library buffer with room for a 4-byte length before
// the bytes; the buffer goes to the library.
void answer(Api& api, uint64_t request, uint16_t status, HostbindBuffer framed) {
  const auto n = static_cast<uint32_t>(framed.len - 4);
  for (int i = 0; i < 4; ++i) framed.data[i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  CallStatus st(api);
  api.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(api, request), status, framed,
                                                                        &st.st);
}

void answer(Api& api, uint64_t request, uint16_t status, const Bytes& framed) {
  answer(api, request, status, give(api, framed));
}

Bytes framed_text(const std::string& s) {
  Bytes b(4);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

bool sendable(const std::string& s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The answer's body in its wire form, received straight into a buffer of the library's, as a
// host that passes bodies on spares itself a copy of each.
class Body {
 public:
  // Larger than the library takes: what passes it is the library's to refuse.
  static constexpr size_t kCeiling = size_t{64} << 20;

  Body(Api& api, CURL* h) : api_(api), h_(h) {}
  ~Body() {
    if (!buf_.data) return;
    CallStatus st(api_);
    api_.ffi_remote_sources_ffi_hostbind_buffer_free(buf_, &st.st);
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  bool append(const char* data, size_t n) {
    if (buf_.len + n > kCeiling + 4) return false;
    if (buf_.capacity - buf_.len < n) {
      // Room for the declared length at once, else twice what came so far.
      curl_off_t declared = -1;
      if (buf_.len == 0) curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      const uint64_t at_least = (buf_.len == 0 ? 4 : buf_.len) + n;
      uint64_t want = std::max<uint64_t>(at_least, 2 * buf_.len);
      if (declared > 0) want = std::max<uint64_t>(at_least, std::min<uint64_t>(4 + declared, kCeiling + 4));
      if (!reserve(want - buf_.len)) return false;
    }
    if (buf_.len == 0) buf_.len = 4;
    std::memcpy(buf_.data + buf_.len, data, n);
    buf_.len += n;
    return true;
  }
  // The framed body, given away (none when there was no room for an empty body's length).
  HostbindBuffer give_away() {
    if (buf_.len == 0 && !reserve(4)) return HostbindBuffer{0, 0, nullptr};
    if (buf_.len == 0) buf_.len = 4;
    return std::exchange(buf_, HostbindBuffer{0, 0, nullptr});
  }

 private:
  bool reserve(uint64_t more) {
    CallStatus st(api_);
    const HostbindBuffer grown = api_.ffi_remote_sources_ffi_hostbind_buffer_reserve(buf_, more, &st.st);
    if (st.st.code != 0) return false;
    buf_ = grown;
    return true;
  }
  Api& api_;
  CURL* h_;
  HostbindBuffer buf_{0, 0, nullptr};
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  return static_cast<Body*>(user)->append(data, size * n) ? size * n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Each worker keeps one handle, so that its connections are reused as a host's would be.
struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() { curl_easy_cleanup(h); }
};

}  // namespace

ScriptedTransportHost::ScriptedTransportHost(Api& api, uint64_t client, Script script, unsigned workers)
    : api_(api), script_(std::move(script)) {
  static CurlGlobal global;
  CallStatus st(api_);
  client_ = api_.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st.st);
  for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back([this] { work(); });
}

ScriptedTransportHost::~ScriptedTransportHost() { stop(); }

void ScriptedTransportHost::stop() {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    CallStatus st(api_);
    api_.hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(
        api_.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client_, &st.st), &st.st);
  }
  for (auto& w : workers_) w.join();
  std::vector<uint64_t> held;
  {
    std::lock_guard lock(m_);
    held.swap(held_);
  }
  for (uint64_t r : held) free_request(api_, r);
  CallStatus st(api_);
  api_.hostbind_remote_sources_ffi_fn_free_sourcesclient(client_, &st.st);
}

std::vector<SeenHostRequest> ScriptedTransportHost::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

size_t ScriptedTransportHost::seen_count() const {
  std::lock_guard lock(m_);
  return recorded_;
}

bool ScriptedTransportHost::wait_seen(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return recorded_ >= n; });
}

bool ScriptedTransportHost::wait_done(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return done_ >= n; });
}

bool ScriptedTransportHost::loop_ended() const {
  std::lock_guard lock(m_);
  return loop_ended_;
}

uint64_t ScriptedTransportHost::next() {
  CallStatus clone_st(api_);
  const uint64_t f = api_.hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(
      api_.hostbind_remote_sources_ffi_fn_clone_sourcesclient(client_, &clone_st.st));
  Wait w;
  w.run(api_.ffi_remote_sources_ffi_hostbind_future_poll_buffer, f);
  CallStatus st(api_);
  HostbindBuffer out = api_.ffi_remote_sources_ffi_hostbind_future_complete_buffer(f, &st.st);
  api_.ffi_remote_sources_ffi_hostbind_future_free_buffer(f);
  uint64_t request = 0;
  if (st.st.code == 0) {
    const Bytes v = take(api_, out);
    WireReader r{v};
    if (r.tag()) request = r.be(8);
  }
  return request;
}

void ScriptedTransportHost::handle(uint64_t request, size_t index) {
  SeenHostRequest seen;
  {
    Watcher end(api_, request);
    seen.ended_when_taken = end.ended();
  }
  CallStatus st(api_);
  const Bytes method = take(
      api_, api_.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_method(clone_request(api_, request), &st.st));
  seen.method.assign(method.begin(), method.end());
  const Bytes uri = take(
      api_, api_.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_uri(clone_request(api_, request), &st.st));
  seen.uri.assign(uri.begin(), uri.end());
  const Bytes headers = take(api_, api_.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_headers(
                                       clone_request(api_, request), &st.st));
  WireReader hr{headers};
  for (auto n = static_cast<int32_t>(hr.be(4)); n > 0; --n) {
    std::string name = hr.text();
    seen.headers[name] = hr.text();
  }
  const Bytes body = take(
      api_, api_.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_body(clone_request(api_, request), &st.st));
  WireReader br{body};
  if (br.tag()) seen.body = br.raw();
  seen.act = script_ ? script_(seen) : HostAct::Perform;
  const HostAct act = seen.act;
  {
    std::lock_guard lock(m_);
    seen_[index] = std::move(seen);
    ++recorded_;
    cv_.notify_all();
  }
  switch (act) {
    case HostAct::Silent: {
      std::lock_guard lock(m_);
      held_.push_back(request);
      ++done_;
      cv_.notify_all();
      return;
    }
    case HostAct::Free:
      free_request(api_, request);
      mark_done(index, 0, {});
      return;
    case HostAct::AnswerZero:
      answer(api_, request, 0, framed_text("x"));
      free_request(api_, request);
      mark_done(index, 0, {});
      return;
    case HostAct::AnswerLate: {
      const uint64_t f =
          api_.hostbind_remote_sources_ffi_fn_method_sourceshttprequest_ended(clone_request(api_, request));
      Wait w;
      w.run(api_.ffi_remote_sources_ffi_hostbind_future_poll_void, f);
      api_.ffi_remote_sources_ffi_hostbind_future_free_void(f);
      answer(api_, request, 200, framed_text("late"));
      free_request(api_, request);
      mark_done(index, 200, {});
      return;
    }
    case HostAct::Perform:
    case HostAct::AnswerTwice:
      perform(request, index, act == HostAct::AnswerTwice);
      return;
  }
}

void ScriptedTransportHost::mark_done(size_t index, uint16_t status, std::string failure) {
  std::lock_guard lock(m_);
  seen_[index].answered = status;
  seen_[index].failure = std::move(failure);
  ++done_;
  cv_.notify_all();
}

// Each worker takes its next request itself once it is free: the library's hand-over wakes the
// thread that serves the request, with no loop between them.
void ScriptedTransportHost::work() {
  for (;;) {
    const uint64_t request = next();
    if (request == 0) break;
    size_t index = 0;
    {
      std::lock_guard lock(m_);
      index = seen_.size();
      seen_.emplace_back();
    }
    handle(request, index);
  }
  std::lock_guard lock(m_);
  loop_ended_ = true;
  cv_.notify_all();
}

void ScriptedTransportHost::perform(uint64_t request, size_t index, bool twice) {
  thread_local Easy easy;
  SeenHostRequest seen;
  {
    std::lock_guard lock(m_);
    seen = seen_[index];
  }
  auto fail = [&](std::string why) {
    answer(api_, request, 0, framed_text(""));
    free_request(api_, request);
    mark_done(index, 0, std::move(why));
  };
  if (!easy.h) return fail("no curl handle");
  bool clean = sendable(seen.method) && !seen.method.empty() && sendable(seen.uri);
  curl_slist* list = nullptr;
  bool accept = false, type = false;
  for (const auto& [name, value] : seen.headers) {
    clean = clean && !name.empty() && sendable(name) && sendable(value) && name.find(':') == std::string::npos;
    accept = accept || curl_strequal(name.c_str(), "accept");
    type = type || curl_strequal(name.c_str(), "content-type");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // The request goes as the library built it: none of curl's own headers are added.
  if (!accept) list = curl_slist_append(list, "Accept:");
  if (!type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  if (!clean) {
    curl_slist_free_all(list);
    return fail("a line break in the request's head");
  }
  CURL* h = easy.h;
  Body body(api_, h);
  Watcher end(api_, request);
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, seen.uri.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  // Whole bodies of this size in one read each, as the library's own client takes them.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &end.flag());
  if (seen.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (seen.method != "GET" || seen.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, seen.method.c_str());
  }
  if (seen.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(seen.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, seen.body->empty() ? "" : reinterpret_cast<const char*>(seen.body->data()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK || status <= 0 || status > 65535) {
    const std::string why = end.ended() ? "ended while performed" : curl_easy_strerror(rc);
    return fail(why);
  }
  const HostbindBuffer framed = body.give_away();
  if (framed.data) {
    answer(api_, request, static_cast<uint16_t>(status), framed);
  } else {
    answer(api_, request, static_cast<uint16_t>(status), Bytes(4));
  }
  if (twice) answer(api_, request, 599, framed_text("second"));
  free_request(api_, request);
  mark_done(index, static_cast<uint16_t>(status), {});
}

}  // namespace testing_support
