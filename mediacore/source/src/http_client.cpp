#include "zandrel/source/http_client.h"

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <map>
#include <mutex>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include "platform/text.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel {

namespace {
std::mutex g_settings_m;
HttpSettings& settings_slot() {
  static HttpSettings s;
  return s;
}
}  // namespace

HttpSettings http_settings() {
  std::lock_guard lock(g_settings_m);
  return settings_slot();
}

void set_http_settings(HttpSettings settings) {
  std::lock_guard lock(g_settings_m);
  settings_slot() = std::move(settings);
}

namespace {

std::mutex g_ca_m;
std::vector<std::string> g_test_cas;

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

CURLcode add_test_cas(CURL*, void* ssl_ctx, void*) {
  std::lock_guard lock(g_ca_m);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& pem : g_test_cas) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  return CURLE_OK;
}

bool has_test_cas() {
  std::lock_guard lock(g_ca_m);
  return !g_test_cas.empty();
}

std::string env_either(const char* lower_name, const char* upper_name) {
  for (const char* n : {lower_name, upper_name}) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

void http_trust_test_certificate(const std::string& pem) {
  std::lock_guard lock(g_ca_m);
  g_test_cas.push_back(pem);
}

// ---- the engine: one curl multi handle on a strand of the shared runtime -------------------

class Engine;
namespace {
Engine* engine_or_null();
}  // namespace

struct ShareLocks {
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Every curl call that touches the pool (its TLS sessions included) runs on the engine's strand.
void cleanup_share_on_strand(CURLSH* sh, std::unique_ptr<ShareLocks> locks);

struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::unique_ptr<ShareLocks> locks = std::make_unique<ShareLocks>();
  ~Share() {
    if (sh) cleanup_share_on_strand(sh, std::move(locks));
  }
};

// Body bytes go from curl's buffer straight into the room of a waiting read; those that come
// while no read waits are held in pieces of this size (curl's receive buffer), and at most
// kHeldBytes of them wait for the reader before the transfer pauses.
constexpr size_t kPieceBytes = 256 * 1024;
constexpr size_t kHeldBytes = 4 * 1024 * 1024;

struct Transfer : std::enable_shared_from_this<Transfer> {
  Engine* engine = nullptr;
  std::shared_ptr<HttpClient::Share> share;          // outlives the easy handle
  CURL* easy = nullptr;                              // strand only
  curl_slist* header_list = nullptr;                 // strand only
  std::unique_ptr<asio::steady_timer> timer;         // strand only: head or between-piece time-out
  std::chrono::steady_clock::time_point last_piece;  // strand only: start of the time-out window
  std::shared_ptr<std::atomic<uint64_t>> received;
  std::string url_text;
  std::string request_body;  // what CURLOPT_POSTFIELDS points at
  std::chrono::milliseconds read_timeout{6000};

  // An exchange's transfer collects the whole body itself, on the strand, under `body_limit`;
  // no reader waits, so silence is watched all along.
  bool collect = false;
  uint64_t body_limit = 0;
  std::string body;
  bool too_large = false;
  bool head_only = false;  // ended at the head on purpose: its body is not wanted
  // The blocking job that has the kernel clear the body's fresh pages ahead of the receive:
  // kQueued, kRunning or kSettled. The body's memory is not let go while the job may touch it.
  std::shared_ptr<std::atomic<int>> populate;
  // Strand only: at the end of the final head (false aborts the transfer), and at the end.
  std::function<bool(Transfer&)> on_head;
  std::function<void(const std::shared_ptr<Transfer>&)> on_end;

  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  bool head_done = false;
  int status = 0;
  HeaderMap headers;
  bool done = false;
  std::optional<TransportError> error;
  // The body as it arrived and no read has taken yet. The I/O thread only moves the bytes out
  // of curl's buffer into a piece (a buffer used again and again, so still in the caches); the
  // reader copies them to their place on its own thread.
  struct Held {
    std::unique_ptr<uint8_t[]> bytes;
    size_t len = 0;
    size_t pos = 0;
  };
  std::deque<Held> held;
  size_t held_bytes = 0;
  std::vector<std::unique_ptr<uint8_t[]>> spare;
  bool read_pending = false;
  bool paused = false;
  // The room of the waiting read behind the held bytes it takes: the I/O thread copies the body
  // straight there (under m, so that the read can give the room up at any time), which saves the
  // reader the second copy. Null when no read waits or its room is full.
  uint8_t* direct = nullptr;
  size_t direct_cap = 0;
  size_t direct_len = 0;

  ~Transfer() {
    settle_populate();
    if (header_list) curl_slist_free_all(header_list);
  }
  static constexpr int kQueued = 0, kRunning = 1, kSettled = 2;
  // A job that has not started yet never will; a running one is waited for (a few page faults).
  void settle_populate() {
    if (!populate) return;
    int state = kQueued;
    if (!populate->compare_exchange_strong(state, kSettled)) {
      while ((state = populate->load()) == kRunning) populate->wait(kRunning);
    }
    populate.reset();
  }
  void notify() { cv.notify_all(); }
};

namespace {

TransportError error_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return {true, "HTTP connection timed out"};
    case CURLE_PARTIAL_FILE:
      return {false, "HTTP connection closed before the body ended"};
    case CURLE_COULDNT_CONNECT:
      return {false, "HTTP connection refused"};
    default:
      return {false, std::string("HTTP transfer failed: ") + curl_easy_strerror(rc)};
  }
}

}  // namespace

class Engine {
 public:
  explicit Engine(IoRuntime& rt) : rt_(rt), strand_(asio::make_strand(rt.context())), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  bool ok() const { return multi_ != nullptr; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  IoRuntime& runtime() { return rt_; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t] {
      if (t->done) return;  // aborted before it started
      add(t);
    });
  }

  // Strand only: a transfer made there starts at once.
  void add(const std::shared_ptr<Transfer>& t) {
    active_[t->easy] = t;
    arm(t);
    curl_multi_add_handle(multi_, t->easy);
  }

  // Ends a transfer with the given error (none: a quiet close by its owner).
  void abort(std::shared_ptr<Transfer> t, std::optional<TransportError> why) {
    asio::post(strand_, [this, t, why] { finish(t, why); });
  }

  // A read waits, or took pieces of a paused transfer: resume it when there is room, and watch
  // the gap between pieces while a read waits.
  void want_data(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t] {
      if (!t->easy) return;
      bool resume, waiting;
      {
        std::lock_guard lock(t->m);
        waiting = t->read_pending;
        resume = t->paused && t->held_bytes + kPieceBytes <= kHeldBytes;
        if (resume) t->paused = false;
      }
      if (waiting) arm(t);
      if (resume) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      check_done();
    });
  }

  void disarm(Transfer& t) {
    if (t.timer) t.timer->cancel();
  }

  // Strand only: ends a transfer at once, its easy handle out of the multi handle.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<TransportError> why) {
    if (t->easy) {
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    disarm(*t);
    t->timer.reset();
    {
      std::lock_guard lock(t->m);
      if (!t->done) {
        t->done = true;
        if (why && !t->error) t->error = why;
        if (!why && !t->head_done && !t->error) t->error = TransportError{false, "HTTP transfer closed"};
      }
      t->notify();
    }
    t->on_head = nullptr;
    if (auto end = std::exchange(t->on_end, nullptr)) end(t);
  }

 private:
  struct Sock {
    explicit Sock(asio::strand<asio::io_context::executor_type>& s, int fd) : sd(s, fd) {}
    asio::posix::stream_descriptor sd;
    int want = 0;
    bool reading = false, writing = false, gone = false;
  };

  // Opens a time-out window from now. Each body piece only moves the window's start; the timer
  // catches up when it fires, so a piece costs no timer update.
  void arm(const std::shared_ptr<Transfer>& t) {
    t->last_piece = std::chrono::steady_clock::now();
    wait_until(t, t->last_piece + t->read_timeout);
  }

  void wait_until(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point due) {
    if (!t->timer) t->timer = std::make_unique<asio::steady_timer>(strand_);
    t->timer->expires_at(due);
    std::weak_ptr<Transfer> weak = t;
    t->timer->async_wait([this, weak](std::error_code ec) {
      if (ec) return;
      auto t = weak.lock();
      if (!t) return;
      {
        std::lock_guard lock(t->m);
        // A paused transfer waits for its reader, not for the server.
        if (t->head_done && !t->read_pending && !t->collect) return;
      }
      if (!t->easy) return;  // finished meanwhile
      auto due = t->last_piece + t->read_timeout;
      if (std::chrono::steady_clock::now() < due) {
        wait_until(t, due);
        return;
      }
      finish(t, TransportError{true, "HTTP read timed out"});
    });
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      CURLcode rc = msg->data.result;
      std::optional<TransportError> why;
      if (rc != CURLE_OK) why = error_of(rc);
      finish(t, why);
    }
  }

  void action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    check_done();
  }

  void watch(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::descriptor_base::wait_read, [this, s, fd](std::error_code ec) {
        s->reading = false;
        if (ec || s->gone) return;
        action(fd, CURL_CSELECT_IN);
        if (!s->gone) watch(s, fd);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::descriptor_base::wait_write, [this, s, fd](std::error_code ec) {
        s->writing = false;
        if (ec || s->gone) return;
        action(fd, CURL_CSELECT_OUT);
        if (!s->gone) watch(s, fd);
      });
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->socks_.end()) {
        it->second->gone = true;
        std::error_code ec;
        it->second->sd.cancel(ec);
        it->second->sd.release();
        self->socks_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == self->socks_.end()) {
      s = std::make_shared<Sock>(self->strand_, fd);
      self->socks_[fd] = s;
    } else {
      s = it->second;
    }
    s->want = what;
    self->watch(s, fd);
    return 0;
  }

  // curl names a new deadline at nearly every step: "at once" for each handle added, later ones
  // as transfers go on. Each re-arm that makes the timer the context's earliest reprograms the
  // kernel's timer, which costs more than the step, so "at once" is a post, a later deadline
  // lets the armed wait fire early and catch up, and only an earlier one re-arms.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    const uint64_t gen = ++self->timer_gen_;
    self->timer_due_.reset();
    if (ms < 0) return 0;  // a wait still armed finds nothing due
    if (ms == 0) {
      asio::post(self->strand_, [self, gen] {
        if (gen == self->timer_gen_) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    self->timer_due_ = due;
    if (!self->timer_armed_ || due < self->timer_armed_at_) self->arm_timer(due);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    const uint64_t wait = ++timer_wait_;
    timer_armed_ = true;
    timer_armed_at_ = at;
    timer_.expires_at(at);  // a wait still pending ends aborted, or comes stale: both are ignored
    timer_.async_wait([this, wait](std::error_code ec) {
      if (ec || wait != timer_wait_) return;
      timer_armed_ = false;
      if (!timer_due_) return;
      if (std::chrono::steady_clock::now() < *timer_due_) {
        arm_timer(*timer_due_);
        return;
      }
      timer_due_.reset();
      action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  IoRuntime& rt_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  // Strand only: curl's deadline (none: none wanted), and the wait armed for it.
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  uint64_t timer_gen_ = 0;
  uint64_t timer_wait_ = 0;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_armed_at_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::map<curl_socket_t, std::shared_ptr<Sock>> socks_;
};

namespace {

Engine* engine_or_null() {
  static Engine* engine = []() -> Engine* {
    // The runtime's threads outlive main(): OpenSSL must not free its globals at exit under them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    auto rt = shared_io_runtime();
    if (!std::holds_alternative<IoRuntime*>(rt)) return nullptr;
    auto* e = new Engine(*std::get<IoRuntime*>(rt));  // lives as long as the runtime: forever
    if (!e->ok()) return nullptr;
    return e;
  }();
  return engine;
}

}  // namespace

asio::io_context* http_engine_context() {
  Engine* e = engine_or_null();
  return e ? &e->strand().get_inner_executor().context() : nullptr;
}

void cleanup_share_on_strand(CURLSH* sh, std::unique_ptr<ShareLocks> locks) {
  Engine* e = engine_or_null();
  std::shared_ptr<ShareLocks> held(std::move(locks));
  asio::post(e->strand(), [sh, held] { curl_share_cleanup(sh); });
}

void read_http_head_line(HttpHeadLines& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // After the final head only trailers come; a status line there changes nothing.
    if (head.done) return;
    auto sp = line.find(' ');
    head.status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4 && code >= 0; ++i) {
        code = line[i] >= '0' && line[i] <= '9' ? code * 10 + (line[i] - '0') : -1;
      }
      head.status = code < 0 ? 0 : code;
    }
    head.headers = HeaderMap();
  } else if (line.empty()) {
    if (head.status >= 200) head.done = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      head.headers.add(std::string(line.substr(0, colon)), std::string(v));
    }
  }
}

namespace {

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  bool ended = false;
  {
    std::lock_guard lock(t->m);
    HttpHeadLines head{t->status, std::move(t->headers), t->head_done};
    read_http_head_line(head, std::string_view(data, len));
    t->status = head.status;
    t->headers = std::move(head.headers);
    if (head.done && !t->head_done) {
      t->head_done = true;
      ended = true;
      t->notify();
    }
  }
  if (ended && t->on_head && !t->on_head(*t)) return 0;  // curl ends the transfer with a write error
  return len;
}

// Takes the body out of curl's buffer, into the waiting read's room while it has one, and wakes
// that read once the room is full: one hand-over per read, not one per piece.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->collect) {
    // The kept bytes never pass the limit, so this is the saturating test of kept + len.
    if (len > t->body_limit - t->body.size()) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, len);
    t->last_piece = std::chrono::steady_clock::now();
    if (t->received) t->received->fetch_add(len, std::memory_order_relaxed);
    return len;
  }
  std::unique_lock lock(t->m);
  const size_t direct = t->direct ? std::min(len, t->direct_cap - t->direct_len) : 0;
  const size_t rest = len - direct;
  if (rest > 0 && t->held_bytes > 0 && t->held_bytes + rest > kHeldBytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->received) {
    t->received->fetch_add(len, std::memory_order_relaxed);
    t->received->notify_all();  // for whoever waits on the count; a load when nobody does
  }
  bool wake = false;
  if (direct > 0) {
    std::memcpy(t->direct + t->direct_len, data, direct);
    t->direct_len += direct;
    if (t->direct_len == t->direct_cap) {
      t->direct = nullptr;
      t->read_pending = false;  // the read has all it asked for; it wakes to take it
      wake = true;
    }
  }
  for (size_t at = direct; at < len;) {
    // curl hands the body over in small parts: they fill a piece before the next one starts.
    if (t->held.empty() || t->held.back().len == kPieceBytes) {
      Transfer::Held h;
      if (t->spare.empty()) {
        h.bytes = std::make_unique_for_overwrite<uint8_t[]>(kPieceBytes);
      } else {
        h.bytes = std::move(t->spare.back());
        t->spare.pop_back();
      }
      t->held.push_back(std::move(h));
    }
    Transfer::Held& h = t->held.back();
    const size_t take = std::min(kPieceBytes - h.len, len - at);
    std::memcpy(h.bytes.get() + h.len, data + at, take);
    h.len += take;
    at += take;
    t->held_bytes += take;
  }
  if (t->read_pending) t->last_piece = std::chrono::steady_clock::now();  // each piece restarts the gap time-out
  lock.unlock();
  // After the unlock: the woken read takes the lock at once instead of waiting for it.
  if (wake) t->notify();
  return len;
}

// Waits on the transfer's condition until `ready` or a token fires; false when cancelled.
template <class Pred>
bool wait_or_cancel(Transfer& t, std::unique_lock<std::mutex>& lock, const CancelToken& a, const CancelToken& b,
                    Pred ready) {
  auto wake = [&t] {
    std::lock_guard l(t.m);
    t.notify();
  };
  lock.unlock();
  auto ra = a.on_cancel(wake);
  auto rb = b.on_cancel(wake);
  lock.lock();
  t.cv.wait(lock, [&] { return ready() || a.is_cancelled() || b.is_cancelled(); });
  bool r = ready();
  // A registration being run waits for its callback, which takes the lock.
  lock.unlock();
  ra.reset();
  rb.reset();
  lock.lock();
  return r || ready();
}

}  // namespace

RedirectCheck check_redirect(bool authenticated, const std::vector<Url>& previous, const Url& next) {
  if (!previous.empty()) {
    const Url& last = previous.back();
    if (last.scheme == "https" && next.scheme != "https") return {RedirectDecision::Fail, "insecure HTTP redirect"};
    // Only web schemes are followed: a redirect to file:, data: or ftp: fails the request.
    if (next.scheme != "http" && next.scheme != "https") return {RedirectDecision::Fail, "unsupported HTTP redirect"};
    if (authenticated && !same_origin(last, next)) return {RedirectDecision::Stop, {}};
  }
  if (previous.size() > 10) return {RedirectDecision::Fail, "too many HTTP redirects"};
  return {RedirectDecision::Follow, {}};
}

HttpResponse::HttpResponse(std::shared_ptr<Transfer> t, Url url) : t_(std::move(t)), url_(std::move(url)) {
  std::lock_guard lock(t_->m);
  status_ = t_->status;
  headers_ = t_->headers;
}

HttpResponse::~HttpResponse() {
  {
    std::lock_guard lock(t_->m);
    t_->read_pending = false;
  }
  t_->engine->abort(t_, std::nullopt);
}

namespace {

std::optional<uint64_t> declared_length(const HeaderMap& headers) {
  auto v = headers.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<uint64_t> HttpResponse::content_length() const { return declared_length(headers_); }

bool HttpResponse::has_surplus() const {
  std::lock_guard lock(t_->m);
  return t_->held_bytes > 0;
}

HttpResponse::Piece HttpResponse::read(uint8_t* dst, size_t cap, const CancelToken& a, const CancelToken& b) {
  Piece p;
  if (a.is_cancelled() || b.is_cancelled()) {
    p.cancelled = true;
    return p;
  }
  Transfer& t = *t_;
  std::unique_lock lock(t.m);
  // The held bytes come first. The room after them is offered to the I/O thread at once, so that
  // the body goes on straight into place while this thread copies what was held: a reader that
  // comes late does not chase the body through the pieces for the rest of its read.
  size_t take = std::min(t.held_bytes, cap);
  const bool offered = take < cap && !t.done;
  if (offered) {
    t.direct = dst + take;
    t.direct_cap = cap - take;
    t.direct_len = 0;
    t.read_pending = true;
  }
  size_t got = 0;
  // The copies run without the lock, so that the I/O thread goes on taking the body in; it adds
  // to the pieces only once the offered room is full, behind those taken here.
  while (take > 0) {
    Transfer::Held h = std::move(t.held.front());
    t.held.pop_front();
    const size_t n = std::min(take, h.len - h.pos);
    lock.unlock();
    std::memcpy(dst + got, h.bytes.get() + h.pos, n);
    lock.lock();
    h.pos += n;
    got += n;
    take -= n;
    t.held_bytes -= n;
    if (h.pos < h.len) {
      t.held.push_front(std::move(h));
    } else if (t.spare.size() < kHeldBytes / kPieceBytes + 1) {
      t.spare.push_back(std::move(h.bytes));
    }
  }
  // A transfer paused for want of room goes on once the pieces taken made room; a waiting read
  // also has its gap time-out watched.
  if (offered || (t.paused && t.held_bytes + kPieceBytes <= kHeldBytes)) {
    lock.unlock();
    t.engine->want_data(t_);
    lock.lock();
  }
  if (offered) {
    bool ready = wait_or_cancel(t, lock, a, b, [&] { return !t.direct || t.done; });
    // The room is given up before the read returns: the I/O thread no longer writes to it.
    got += t.direct_len;
    t.direct = nullptr;
    t.direct_len = 0;
    t.read_pending = false;
    if (!ready) {
      p.cancelled = true;
      return p;
    }
  }
  if (got > 0) {
    p.bytes = got;  // an end or error after these bytes comes with the next read
    return p;
  }
  p.error = t.error;  // the body ended, or broke
  return p;
}

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool is_header_value(std::string_view value) { return text::isFieldValue(value); }

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Times {
  milliseconds connect;
  milliseconds read;
  std::optional<milliseconds> total;
  bool use_proxy = true;
};

Times times_of(const HttpClientOptions& o) {
  const HttpSettings s = http_settings();
  return {o.connect_timeout.value_or(s.connect_timeout), o.read_timeout.value_or(s.read_timeout), o.total_timeout,
          o.use_proxy};
}

// What is left of a request's total time; nothing when it has none, zero when it is spent.
std::optional<milliseconds> time_left(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sets up the easy handle of one transfer of `r`; the text of the check that failed otherwise,
// before anything is sent.
std::optional<std::string> configure(Transfer& t, const HttpRequest& r, const Times& times,
                                     std::optional<milliseconds> total_left,
                                     const std::optional<std::string>& referer) {
  if ((r.url.scheme != "http" && r.url.scheme != "https") || !r.url.host || r.url.host->empty())
    return "expected an HTTP or HTTPS URL";
  if (!is_header_token(r.method)) return "invalid HTTP method";
  for (const auto& h : r.headers.entries()) {
    if (!is_header_token(h.name)) return "invalid HTTP header name";
    if (!is_header_value(h.value)) return "invalid HTTP header value";
  }
  t.easy = curl_easy_init();
  if (!t.easy) return "cannot start HTTP transfer";
  t.read_timeout = times.read;
  t.url_text = r.url.href();
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_SHARE, t.share->sh);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(times.connect.count()));
  // 0 would mean no limit: a spent total still ends the transfer at once.
  if (total_left) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(total_left->count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, kSystemBundle);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_test_cas);
  // curl's cached CA store would keep the test certificates of the first handshake only.
  if (has_test_cas()) curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Proxies: ours from the environment in either case; curl itself reads none.
  std::string proxy;
  if (times.use_proxy) {
    proxy = r.url.scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
  }
  std::string no_proxy = env_either("no_proxy", "NO_PROXY");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || r.body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    t.request_body = *r.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
  }
  for (const auto& h : r.headers.entries()) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (r.body) {
    // curl would ask for "100-continue" before a larger body, and call any body a form.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!r.headers.has("content-type")) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  if (r.no_accept && !r.headers.has("accept")) t.header_list = curl_slist_append(t.header_list, "Accept:");
  if (referer) t.header_list = curl_slist_append(t.header_list, ("referer: " + *referer).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

// The request a followed redirect sends, as browsers do: 303 (but for HEAD), and 301/302 of a
// POST, go on as GET without the body and the headers that described it.
void redirect_request(HttpRequest& r, int status, Url next) {
  if ((status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST")) {
    r.method = "GET";
    r.body.reset();
    for (const char* h : {"content-type", "content-length", "content-encoding", "content-language", "content-location"})
      r.headers.remove(h);
  }
  r.url = std::move(next);
}

}  // namespace

HttpClient::HttpClient(bool authenticated, bool follow_redirects, HttpClientOptions options)
    : authenticated_(authenticated),
      follow_redirects_(follow_redirects),
      options_(std::make_shared<const HttpClientOptions>(std::move(options))) {}

HttpClient::~HttpClient() = default;

namespace {

bool init_share(HttpClient::Share& share) {
  share.sh = curl_share_init();
  if (!share.sh) return false;
  auto* sh = share.sh;
  curl_share_setopt(
      sh, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data d, curl_lock_access, void* u) { static_cast<ShareLocks*>(u)->locks[d].lock(); });
  curl_share_setopt(
      sh, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data d, void* u) { static_cast<ShareLocks*>(u)->locks[d].unlock(); });
  curl_share_setopt(sh, CURLSHOPT_USERDATA, share.locks.get());
  if (curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) return false;
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return true;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(bool authenticated, bool follow_redirects) {
  if (!engine_or_null()) return nullptr;
  // The exchanges of this client follow what `get` follows, and send a Referer as it does.
  HttpClientOptions o;
  if (follow_redirects)
    o.redirect_rule = [authenticated](const std::vector<Url>& visited, const Url& next) {
      return check_redirect(authenticated, visited, next).decision == RedirectDecision::Follow;
    };
  o.referer = !authenticated;
  auto c = std::shared_ptr<HttpClient>(new HttpClient(authenticated, follow_redirects, std::move(o)));
  c->share_ = std::make_shared<Share>();
  if (!init_share(*c->share_)) return nullptr;
  return c;
}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (!engine_or_null()) return nullptr;
  const bool follow = static_cast<bool>(options.redirect_rule);
  auto c = std::shared_ptr<HttpClient>(new HttpClient(false, follow, std::move(options)));
  c->own_rules_ = true;
  c->share_ = std::make_shared<Share>();
  if (!init_share(*c->share_)) return nullptr;
  return c;
}

SendResult HttpClient::get(const Url& first_url, const HeaderMap& headers, const CancelToken& a, const CancelToken& b,
                           std::shared_ptr<std::atomic<uint64_t>> received) {
  SendResult out;
  Engine* engine = engine_or_null();
  std::vector<Url> previous{first_url};
  HttpRequest request{"GET", first_url, headers, std::nullopt};
  std::optional<std::string> referer;
  const Times times = times_of(*options_);
  std::optional<Clock::time_point> deadline;
  if (times.total) deadline = Clock::now() + *times.total;
  for (;;) {
    if (a.is_cancelled() || b.is_cancelled()) {
      out.cancelled = true;
      return out;
    }
    auto t = std::make_shared<Transfer>();
    t->engine = engine;
    t->share = share_;
    t->received = received;
    if (auto refused = configure(*t, request, times, time_left(deadline), referer)) {
      out.error = TransportError{false, *refused};
      return out;
    }
    const Url& current = request.url;

    engine->start(t);
    std::unique_lock lock(t->m);
    bool ready = wait_or_cancel(*t, lock, a, b, [&] { return t->head_done || t->done; });
    if (!ready) {
      lock.unlock();
      engine->abort(t, std::nullopt);
      out.cancelled = true;
      return out;
    }
    if (!t->head_done) {
      out.error = t->error.value_or(TransportError{false, "HTTP transfer failed"});
      lock.unlock();
      engine->abort(t, std::nullopt);
      return out;
    }
    int status = t->status;
    auto location = t->headers.get("location");
    lock.unlock();
    if (follow_redirects_ && is_redirect_status(status) && location) {
      auto next = parse_url(*location, &current);
      if (!next) {
        engine->abort(t, std::nullopt);
        out.error = TransportError{false, "redirect refused: invalid HTTP redirect location", true};
        return out;
      }
      RedirectCheck check;
      if (own_rules_) {
        // The owner's rule judges the target as the server sent it; no request carries a fragment.
        check.decision = options_->redirect_rule(previous, *next) ? RedirectDecision::Follow : RedirectDecision::Stop;
      } else {
        check = check_redirect(authenticated_, previous, *next);
      }
      next->fragment.reset();
      if (check.decision == RedirectDecision::Fail) {
        engine->abort(t, std::nullopt);
        // The target is named without its userinfo and query, which may carry secrets.
        out.error = TransportError{false, "redirect refused: " + check.error + ": " + next->loggable(), true};
        return out;
      }
      if (check.decision == RedirectDecision::Follow) {
        engine->abort(t, std::nullopt);
        // The Referer never carries userinfo or a fragment, and only the origin across origins.
        if (options_->referer) referer = current.referrer(!same_origin(current, *next));
        previous.push_back(*next);
        redirect_request(request, status, std::move(*next));
        continue;
      }
    }
    out.response = ResponsePtr(new HttpResponse(t, request.url));
    return out;
  }
}

// ---- exchanges: the whole answer, read on the engine's strand ------------------------------

struct HttpExchange::State {
  Engine* engine = nullptr;
  std::shared_ptr<HttpClient::Share> share;
  std::shared_ptr<const HttpClientOptions> options;
  Times times{};
  std::optional<Clock::time_point> deadline;
  uint64_t limit = 0;
  std::function<void(HttpExchangeResult)> done;
  // Taken by whoever ends the exchange first: its completion, or its cancellation.
  std::atomic<bool> over{false};
  // Strand only.
  HttpRequest request;
  std::vector<Url> visited;
  std::optional<std::string> referer;
  std::optional<Url> next;  // a redirect being followed
  std::shared_ptr<Transfer> current;
};

namespace {

using ExchangeState = std::shared_ptr<HttpExchange::State>;

constexpr milliseconds kLongestTotal = std::chrono::hours(24 * 365);

void deliver(const ExchangeState& s, HttpExchangeResult r) {
  if (s->over.exchange(true)) return;
  // On the engine's own worker, off its strand: a completion that only passes the result on to
  // its caller's executor wakes at most that one, not another worker first.
  asio::post(s->engine->strand().get_inner_executor(),
             [done = std::move(s->done), r = std::move(r)]() mutable { done(std::move(r)); });
}

void fail(const ExchangeState& s, std::string why, bool timeout = false) {
  HttpExchangeResult r;
  r.url = s->request.url;
  r.error = TransportError{timeout, std::move(why), true};
  deliver(s, std::move(r));
}

// A large body is fresh memory each time: in 4 KiB pages its page faults cost about as much
// as receiving it, so the kernel is asked for huge pages where it gives them on request.
void prefer_huge_pages(std::string& body) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (body.capacity() < 2 * kHuge) return;
  auto first = (reinterpret_cast<uintptr_t>(body.data()) + kHuge - 1) & ~(kHuge - 1);
  auto last = (reinterpret_cast<uintptr_t>(body.data()) + body.capacity()) & ~(kHuge - 1);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The kernel clears the fresh pages on a blocking-job thread while this one receives into the
// first ones: no byte is touched from user space there, and the transfer keeps the memory until
// the job has settled.
void populate_ahead(IoRuntime& rt, Transfer& t) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  std::string& body = t.body;
  if (body.capacity() < (4u << 20)) return;
  auto first = (reinterpret_cast<uintptr_t>(body.data()) + (1u << 20) + kPage - 1) & ~(kPage - 1);
  auto last = (reinterpret_cast<uintptr_t>(body.data()) + body.capacity()) & ~(kPage - 1);
  if (last <= first) return;
  auto state = std::make_shared<std::atomic<int>>(Transfer::kQueued);
  t.populate = state;
  rt.spawn_blocking([state, first, last] {
    int queued = Transfer::kQueued;
    if (!state->compare_exchange_strong(queued, Transfer::kRunning)) return;
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    state->store(Transfer::kSettled);
    state->notify_all();
  });
#else
  (void)rt;
  (void)t;
#endif
}

// Strand only, at the end of the final head: a redirect the rule follows ends this transfer,
// and so does a declared length over the limit (before a byte of the body is read).
bool on_exchange_head(const ExchangeState& s, Transfer& t) {
  int status = 0;
  std::optional<std::string> location;
  std::optional<uint64_t> length;
  {
    std::lock_guard lock(t.m);
    status = t.status;
    location = t.headers.get("location");
    length = declared_length(t.headers);
  }
  if (is_redirect_status(status) && location && s->options->redirect_rule) {
    auto next = parse_url(*location, &s->request.url);
    if (next) {
      // The rule judges the target as the server sent it; no request carries a fragment.
      if (s->options->redirect_rule(s->visited, *next)) {
        next->fragment.reset();
        s->next = std::move(*next);
        return false;
      }
    }
  }
  if (s->request.body_only_on_success && (status < 200 || status > 299)) {
    t.head_only = true;
    return false;
  }
  if (s->request.body_wanted) {
    HeaderMap head;
    {
      std::lock_guard lock(t.m);
      head = t.headers;
    }
    if (!s->request.body_wanted(status, head)) {
      t.head_only = true;
      return false;
    }
  }
  if (length && s->request.method != "HEAD" && status != 204 && status != 304) {
    if (*length > s->limit) {
      t.too_large = true;
      return false;
    }
    // One buffer from the start; a declared length is a hint only, so the room is bounded.
    t.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 64u << 20)));
    prefer_huge_pages(t.body);
    populate_ahead(s->engine->runtime(), t);
  }
  return true;
}

void launch(const ExchangeState& s);

// Strand only, once the engine let the transfer go.
void on_exchange_end(const ExchangeState& s, const std::shared_ptr<Transfer>& t) {
  s->current.reset();
  t->settle_populate();  // the body leaves the transfer below
  if (s->over.load()) {
    t->body = std::string();  // cancelled: the partial body goes now
    return;
  }
  if (s->next) {
    Url next = std::move(*s->next);
    s->next.reset();
    int status = 0;
    {
      std::lock_guard lock(t->m);
      status = t->status;
    }
    if (s->options->referer) s->referer = s->request.url.referrer(!same_origin(s->request.url, next));
    s->visited.push_back(next);
    redirect_request(s->request, status, std::move(next));
    launch(s);
    return;
  }
  HttpExchangeResult r;
  r.url = s->request.url;
  {
    std::lock_guard lock(t->m);
    r.status = t->status;
    r.headers = std::move(t->headers);
    r.answered = t->head_done;
    if (!t->too_large && !t->head_only && t->error) r.error = t->error;
  }
  if (t->too_large) {
    r.too_large = true;
    t->body = std::string();
  } else if (!r.error) {
    r.body = std::move(t->body);
  }
  deliver(s, std::move(r));
}

// Strand only: the next transfer of the exchange.
void launch(const ExchangeState& s) {
  if (s->over.load()) return;
  auto left = time_left(s->deadline);
  if (left && left->count() == 0) {
    fail(s, "HTTP request timed out", true);
    return;
  }
  auto t = std::make_shared<Transfer>();
  t->engine = s->engine;
  t->share = s->share;
  t->collect = true;
  t->body_limit = s->limit;
  if (auto refused = configure(*t, s->request, s->times, left, s->referer)) {
    fail(s, *refused);
    return;
  }
  // These hold the state while the transfer runs; the engine drops them when it ends.
  t->on_head = [s](Transfer& tr) { return on_exchange_head(s, tr); };
  t->on_end = [s](const std::shared_ptr<Transfer>& tr) { on_exchange_end(s, tr); };
  s->current = t;
  s->engine->add(t);
}

}  // namespace

bool HttpExchange::cancel() {
  if (!state_ || state_->over.exchange(true)) return false;
  asio::post(state_->engine->strand(), [s = state_] {
    s->done = nullptr;
    if (auto t = std::exchange(s->current, nullptr)) s->engine->finish(t, std::nullopt);
  });
  return true;
}

HttpExchange HttpClient::start(HttpRequest request, uint64_t body_limit, std::function<void(HttpExchangeResult)> done) {
  auto s = std::make_shared<HttpExchange::State>();
  s->engine = engine_or_null();
  s->share = share_;
  s->options = options_;
  s->times = times_of(*options_);
  // Capped so that the deadline stays within the clock's range.
  if (request.total_timeout) s->times.total = std::min(*request.total_timeout, kLongestTotal);
  if (s->times.total) s->deadline = Clock::now() + *s->times.total;
  s->limit = body_limit;
  s->done = std::move(done);
  s->visited.push_back(request.url);
  s->request = std::move(request);
  asio::post(s->engine->strand(), [s] { launch(s); });
  return HttpExchange(s);
}

std::shared_ptr<HttpClient> new_http_client(bool authenticated) { return HttpClient::create(authenticated); }

std::shared_ptr<HttpClient> authenticated_http_client() {
  static std::shared_ptr<HttpClient> client = HttpClient::create(true);
  return client;
}

}  // namespace zandrel
