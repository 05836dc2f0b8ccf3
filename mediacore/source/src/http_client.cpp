#include "zandrel/source/http_client.h"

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
  std::chrono::milliseconds read_timeout{6000};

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
    if (header_list) curl_slist_free_all(header_list);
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
  explicit Engine(IoRuntime& rt) : strand_(asio::make_strand(rt.context())), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  bool ok() const { return multi_ != nullptr; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t] {
      if (t->done) return;  // aborted before it started
      active_[t->easy] = t;
      arm(t);
      curl_multi_add_handle(multi_, t->easy);
    });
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
        if (t->head_done && !t->read_pending) return;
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

  void finish(const std::shared_ptr<Transfer>& t, std::optional<TransportError> why) {
    if (t->easy) {
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    disarm(*t);
    t->timer.reset();
    std::lock_guard lock(t->m);
    if (!t->done) {
      t->done = true;
      if (why && !t->error) t->error = why;
      if (!why && !t->head_done && !t->error) t->error = TransportError{false, "HTTP transfer closed"};
    }
    t->notify();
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

  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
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
  std::lock_guard lock(t->m);
  HttpHeadLines head{t->status, std::move(t->headers), t->head_done};
  read_http_head_line(head, std::string_view(data, len));
  t->status = head.status;
  t->headers = std::move(head.headers);
  if (head.done && !t->head_done) {
    t->head_done = true;
    t->notify();
  }
  return len;
}

// Takes the body out of curl's buffer, into the waiting read's room while it has one, and wakes
// that read once the room is full: one hand-over per read, not one per piece.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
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

std::optional<uint64_t> HttpResponse::content_length() const {
  auto v = headers_.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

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

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(bool authenticated, bool follow_redirects) {
  if (!engine_or_null()) return nullptr;
  auto c = std::shared_ptr<HttpClient>(new HttpClient(authenticated, follow_redirects));
  c->share_ = std::make_shared<Share>();
  c->share_->sh = curl_share_init();
  if (!c->share_->sh) return nullptr;
  auto* sh = c->share_->sh;
  curl_share_setopt(
      sh, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data d, curl_lock_access, void* u) { static_cast<ShareLocks*>(u)->locks[d].lock(); });
  curl_share_setopt(
      sh, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data d, void* u) { static_cast<ShareLocks*>(u)->locks[d].unlock(); });
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->share_->locks.get());
  if (curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) return nullptr;
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return c;
}

SendResult HttpClient::get(const Url& first_url, const HeaderMap& headers, const CancelToken& a, const CancelToken& b,
                           std::shared_ptr<std::atomic<uint64_t>> received) {
  SendResult out;
  Engine* engine = engine_or_null();
  std::vector<Url> previous{first_url};
  Url current = first_url;
  std::optional<std::string> referer;
  const HttpSettings settings = http_settings();
  for (;;) {
    if (a.is_cancelled() || b.is_cancelled()) {
      out.cancelled = true;
      return out;
    }
    auto t = std::make_shared<Transfer>();
    t->engine = engine;
    t->share = share_;
    t->received = received;
    t->read_timeout = settings.read_timeout;
    t->easy = curl_easy_init();
    if (!t->easy) {
      out.error = TransportError{false, "cannot start HTTP transfer"};
      return out;
    }
    t->url_text = current.href();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url_text.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, kSystemBundle);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_test_cas);
    // curl's cached CA store would keep the test certificates of the first handshake only.
    if (has_test_cas()) curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // Proxies: ours from the environment in either case; curl itself reads none.
    std::string proxy =
        current.scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
    std::string no_proxy = env_either("no_proxy", "NO_PROXY");
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
    for (const auto& h : headers.entries()) {
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (referer) t->header_list = curl_slist_append(t->header_list, ("referer: " + *referer).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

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
    bool redirect = follow_redirects_ &&
                    (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location;
    if (redirect) {
      auto next = parse_url(*location, &current);
      if (!next) {
        engine->abort(t, std::nullopt);
        out.error = TransportError{false, "redirect refused: invalid HTTP redirect location", true};
        return out;
      }
      next->fragment.reset();
      auto check = check_redirect(authenticated_, previous, *next);
      if (check.decision == RedirectDecision::Fail) {
        engine->abort(t, std::nullopt);
        // The target is named without its userinfo and query, which may carry secrets.
        out.error = TransportError{false, "redirect refused: " + check.error + ": " + next->loggable(), true};
        return out;
      }
      if (check.decision == RedirectDecision::Follow) {
        engine->abort(t, std::nullopt);
        // The Referer never carries userinfo or a fragment, and only the origin across origins.
        if (!authenticated_) referer = current.referrer(!same_origin(current, *next));
        previous.push_back(*next);
        current = *next;
        continue;
      }
    }
    out.response = ResponsePtr(new HttpResponse(t, current));
    return out;
  }
}

std::shared_ptr<HttpClient> new_http_client(bool authenticated) { return HttpClient::create(authenticated); }

std::shared_ptr<HttpClient> authenticated_http_client() {
  static std::shared_ptr<HttpClient> client = HttpClient::create(true);
  return client;
}

}  // namespace zandrel
