#include "zandrel/source/http_source.h"

#include <cstring>

#include "saturating.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel {
namespace {

using std::chrono::milliseconds;

milliseconds filtered(milliseconds d) {
  auto f = http_settings().sleep_filter;
  return f ? f(d) : d;
}

milliseconds backoff(int k) { return milliseconds(150 << k); }

// Blocking callers only: the runtime's workers drive the sockets these calls wait on.
std::optional<SourceError> runtime_check() {
  auto rt = shared_io_runtime();
  if (auto* err = std::get_if<std::string>(&rt)) return SourceError::text(*err);
  if (std::get<IoRuntime*>(rt)->on_worker_thread())
    return SourceError::text("a worker thread of the I/O runtime must not block on it");
  return std::nullopt;
}

}  // namespace

bool CancellableLock::lock(const CancelToken& a, const CancelToken& b) {
  auto wake = [this] {
    std::lock_guard l(m_);
    cv_.notify_all();
  };
  auto ra = a.on_cancel(wake);
  auto rb = b.on_cancel(wake);
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !held_ || a.is_cancelled() || b.is_cancelled(); });
  if (held_ || a.is_cancelled() || b.is_cancelled()) {
    return false;
  }
  held_ = true;
  return true;
}

void CancellableLock::unlock() {
  std::lock_guard l(m_);
  held_ = false;
  cv_.notify_all();
}

bool cancellable_sleep(milliseconds d, const CancelToken& a, const CancelToken& b) {
  CancelToken either;
  auto ra = a.on_cancel([either] { either.cancel(); });
  auto rb = b.on_cancel([either] { either.cancel(); });
  return !either.wait_for(d);
}

RequestTarget HttpSource::target() {
  target_lock_.lock();
  CancellableUnlock g{target_lock_};
  return target_;
}

// ---- the request sender ---------------------------------------------------------------------

namespace {

struct RefreshWait {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::optional<RefreshedSource> answer;
};

enum class RefreshEnd { Retry, Failed };

// The wait for the refresher races the source's own token and the read's: a refresher that never
// answers holds up no cancelled reader.
RefreshEnd refresh_target(HttpSource& s, const RequestTarget& copy, int status, const CancelToken& token,
                          SourceError& error) {
  const CancelToken& own = s.cancel_token_;
  if (!s.target_lock_.lock(own, token)) {
    error = SourceError::cancelled();
    return RefreshEnd::Failed;
  }
  CancellableUnlock g{s.target_lock_};
  if (s.target_.generation != copy.generation) return RefreshEnd::Retry;  // another call renewed it
  auto wait = std::make_shared<RefreshWait>();
  std::string reason = "HTTP " + status_text(status);
  s.refresh_->provider->refresh_url(s.refresh_->key, copy.url.href(), reason,
                                    [wait](std::optional<RefreshedSource> answer) {
                                      std::lock_guard l(wait->m);
                                      if (wait->answered) return;
                                      wait->answered = true;
                                      wait->answer = std::move(answer);
                                      wait->cv.notify_all();
                                    });
  {
    auto wake = [wait] {
      std::lock_guard l(wait->m);
      wait->cv.notify_all();
    };
    auto r = token.on_cancel(wake);
    auto ro = own.on_cancel(wake);
    std::unique_lock l(wait->m);
    wait->cv.wait(l, [&] { return wait->answered || token.is_cancelled() || own.is_cancelled(); });
    if (!wait->answered) {
      l.unlock();
      error = SourceError::cancelled();
      return RefreshEnd::Failed;
    }
  }
  if (!wait->answer) {
    error = SourceError::text("HTTP " + status_text(status) + ": URL refresh declined");
    return RefreshEnd::Failed;
  }
  auto built = build_request_target(wait->answer->uri, wait->answer->headers, copy.generation + 1);
  if (auto* text = std::get_if<std::string>(&built)) {
    error = SourceError::text(*text);
    return RefreshEnd::Failed;
  }
  auto& next = std::get<RequestTarget>(built);
  if (copy.url.scheme == "https" && next.url.scheme != "https") {
    error = SourceError::text("insecure refreshed URL");
    return RefreshEnd::Failed;
  }
  if (!same_origin(copy.url, next.url)) strip_credential_headers(next.headers);
  s.target_ = std::move(next);
  return RefreshEnd::Retry;
}

}  // namespace

SourceResult<ResponsePtr> perform_request(HttpSource& s, std::optional<ByteSpan> range, const CancelToken& token) {
  const CancelToken& own = s.cancel_token_;
  int attempts = 0;
  bool refreshed = false;
  for (;;) {
    if (attempts == 4) return SourceError::text("HTTP retries exhausted");
    int k = attempts++;
    if (!s.target_lock_.lock(own, token)) return SourceError::cancelled();
    RequestTarget copy = s.target_;
    s.target_lock_.unlock();

    std::shared_ptr<HttpClient> client = s.client_;
    if (has_credential_header(copy.headers)) {
      client = authenticated_http_client();
      if (!client) return SourceError::text("cannot initialize authenticated HTTP client");
    }
    HeaderMap headers = copy.headers;
    if (range) headers.set("range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
    auto sent = client->get(copy.url, headers, own, token, s.network_bytes_);
    if (sent.cancelled) return SourceError::cancelled();
    if (sent.error) {
      if (sent.error->final) return SourceError::text(sent.error->text);
      if (k == 3) return SourceError::text(sent.error->timeout ? "HTTP request timed out" : "HTTP request failed");
      if (!cancellable_sleep(filtered(backoff(k)), own, token)) return SourceError::cancelled();
      continue;
    }
    int status = sent.response->status();
    if ((status == 302 || status == 401 || status == 403) && !refreshed && s.refresh_) {
      refreshed = true;
      sent.response.reset();
      SourceError err;
      if (refresh_target(s, copy, status, token, err) == RefreshEnd::Failed) return err;
      continue;
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
      if (k == 3) return SourceError::text("HTTP " + status_text(status));
      auto retry = sent.response->headers().get("retry-after");
      std::optional<milliseconds> wait;
      if (retry) wait = parse_retry_after(*retry);
      sent.response.reset();
      if (!cancellable_sleep(filtered(wait.value_or(backoff(k))), own, token)) return SourceError::cancelled();
      continue;
    }
    return std::move(sent.response);
  }
}

// ---- opening --------------------------------------------------------------------------------

namespace {

SourceResult<SharedHttpSource> probe_http_source(std::shared_ptr<HttpClient> client, RequestTarget target,
                                                 std::optional<UrlRefreshHandle> refresh, CancelToken own,
                                                 const CancelToken& caller) {
  if (auto err = runtime_check()) return *err;
  auto s = std::make_shared<HttpSource>();
  s->client_ = std::move(client);
  s->effective_url_ = target.url;
  s->target_ = std::move(target);
  s->refresh_ = std::move(refresh);
  s->cancel_token_ = std::move(own);
  if (caller.is_cancelled()) return SourceError::cancelled();
  auto r = perform_request(*s, ByteSpan{0, 0}, caller);
  if (!r.ok()) return r.error();
  ResponsePtr response = std::move(r.value());
  s->effective_url_ = response->url();
  auto ct = response->headers().get("content-type");
  s->hls_content_ = is_hls_content_type(ct ? std::optional<std::string_view>(*ct) : std::nullopt);
  int status = response->status();
  if (status == 200) {
    s->size_ = response->content_length();
    s->ranges_supported_ = false;
    s->stream_ = std::make_unique<StreamState>();
    s->stream_->response = std::move(response);
    return s;
  }
  if (status == 206) {
    auto cr = parse_content_range(response->headers());
    if (auto* text = std::get_if<std::string>(&cr)) return SourceError::text(*text);
    auto& range = std::get<ContentRange>(cr);
    if (range.first != 0 || range.last != 0) return SourceError::text("invalid HTTP Range probe");
    s->size_ = range.total;
    s->ranges_supported_ = true;
    return s;
  }
  if (status == 416) {
    if (parse_unsatisfied_total(response->headers()) == std::optional<uint64_t>(0)) {
      s->size_ = 0;
      s->ranges_supported_ = true;
      return s;
    }
    return SourceError::text("Range probe was rejected");
  }
  return SourceError::text("HTTP " + status_text(status));
}

}  // namespace

SourceResult<SharedHttpSource> open_http_source(const std::string& uri,
                                                const std::map<std::string, std::string>& headers,
                                                std::optional<UrlRefreshHandle> refresh, CancelToken token) {
  auto built = build_request_target(uri, headers, 0);
  if (auto* text = std::get_if<std::string>(&built)) return SourceError::text(*text);
  auto client = new_http_client(false);
  if (!client) return SourceError::text(kCannotInitClient);
  CancelToken caller = token;
  return probe_http_source(std::move(client), std::move(std::get<RequestTarget>(built)), std::move(refresh),
                           std::move(token), caller);
}

SourceResult<SharedHttpSource> open_manifest_resource(HttpSource& parent, const std::string& url,
                                                      std::optional<std::string> key, CancelToken token,
                                                      const CancelToken& caller_token) {
  auto parsed = parse_url(url);
  if (!parsed) return SourceError::text("invalid manifest resource URL");
  HeaderMap headers;
  {
    // The parent's target is held through a refresh of it.
    if (!parent.target_lock_.lock(parent.cancel_token_, caller_token)) return SourceError::cancelled();
    CancellableUnlock g{parent.target_lock_};
    headers = parent.target_.headers;
    if (!same_origin(*parsed, parent.target_.url)) strip_credential_headers(headers);
    if (parent.target_.url.scheme == "https" && parsed->scheme != "https")
      return SourceError::text("insecure manifest resource URL");
  }
  std::optional<UrlRefreshHandle> refresh;
  if (key && parent.refresh_) refresh = UrlRefreshHandle{*key, parent.refresh_->provider};
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return SourceError::text("unsupported manifest resource scheme");
  RequestTarget target{std::move(*parsed), std::move(headers), 0};
  return probe_http_source(parent.client_, std::move(target), std::move(refresh), std::move(token), caller_token);
}

// ---- the streaming reader -------------------------------------------------------------------

SourceResult<size_t> HttpSource::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  return read_at_with_token(offset, dst, len, cancel_token_);
}

SourceResult<size_t> HttpSource::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                    const CancelToken& token) {
  if (cancel_token_.is_cancelled() || token.is_cancelled()) return SourceError::cancelled();
  if (len == 0) return size_t{0};
  if (size_ && offset >= *size_) return size_t{0};
  if (auto err = runtime_check()) return *err;
  auto r = ranges_supported_ ? read_ranged(offset, dst, len, token) : read_sequential(offset, dst, len, token);
  if (!r.ok() && (cancel_token_.is_cancelled() || token.is_cancelled())) return SourceError::cancelled();
  return r;
}

namespace {

// A reader going forward block after block (the block cache and its read-ahead) is served by
// one answer for a run of this many bytes instead of one request per read.
constexpr uint64_t kRunBytes = 64u << 20;

struct BodyRead {
  uint64_t bytes = 0;
  std::optional<std::string> error;
  bool cancelled = false;
};

// Fills dst[0, want) from the body until it is full, ends or breaks.
BodyRead read_body(HttpResponse& response, uint8_t* dst, uint64_t want, const CancelToken& a, const CancelToken& b) {
  BodyRead out;
  while (out.bytes < want) {
    auto piece = response.read(dst + out.bytes, static_cast<size_t>(want - out.bytes), a, b);
    if (piece.cancelled) {
      out.cancelled = true;
      break;
    }
    if (piece.error) {
      out.error = piece.error->text;
      break;
    }
    if (piece.bytes == 0) break;
    out.bytes += piece.bytes;
  }
  return out;
}

}  // namespace

SourceResult<size_t> HttpSource::read_ranged(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) {
  const uint64_t last_wanted = add_sat(offset, len - 1);
  uint64_t copied = 0;
  std::optional<std::string> last_error;
  std::unique_ptr<RangedRun> run;
  {
    std::lock_guard lock(run_m_);
    if (run_ && run_->position == offset) run = std::move(run_);
  }
  // The run that the read before this one left goes on without a request.
  if (run) {
    const uint64_t want = std::min<uint64_t>(len, run->last - run->position + 1);
    auto got = read_body(*run->response, dst, want, cancel_token_, token);
    if (got.cancelled) return SourceError::cancelled();
    copied = got.bytes;
    run->position += got.bytes;
    if (copied == want && run->position > run->last && run->response->has_surplus())
      return SourceError::text("HTTP range body exceeds declared bounds");
    if (copied < want) {
      run.reset();  // broken or short: the attempts below ask for the missing bytes
      if (got.error) last_error = got.error;
    }
    if (copied == len) {
      keep_run(std::move(run));
      ranged_end_ = add_sat(offset, copied);
      return len;
    }
    run.reset();
  }
  const bool sequential = size_ && offset == ranged_end_.load();
  for (int k = 0; k < 4; ++k) {
    uint64_t start = add_sat(offset, copied);
    uint64_t ask_last = last_wanted;
    if (sequential && *size_ > 0 && start < *size_)
      ask_last = std::max(last_wanted, std::min(*size_ - 1, add_sat(start, kRunBytes - 1)));
    auto r = perform_request(*this, ByteSpan{start, ask_last}, token);
    if (!r.ok()) return r.error();
    ResponsePtr response = std::move(r.value());
    int status = response->status();
    if (status == 416) {
      auto total = parse_unsatisfied_total(response->headers());
      if (total && start >= *total) return static_cast<size_t>(copied);
      return SourceError::text("expected HTTP 206, got " + status_text(status));
    }
    if (status != 206) return SourceError::text("expected HTTP 206, got " + status_text(status));
    auto cr = parse_content_range(response->headers());
    if (auto* text = std::get_if<std::string>(&cr)) return SourceError::text(*text);
    auto& range = std::get<ContentRange>(cr);
    if (range.first != start || range.last > ask_last || (range.total && size_ && *range.total != *size_))
      return SourceError::text("unexpected HTTP Content-Range");
    const uint64_t take_last = std::min(range.last, last_wanted);
    const uint64_t wanted_end = copied + (take_last - range.first + 1);
    auto got = read_body(*response, dst + copied, wanted_end - copied, cancel_token_, token);
    if (got.cancelled) return SourceError::cancelled();
    copied += got.bytes;
    if (got.error) last_error = got.error;
    if (copied == wanted_end) {
      if (range.last > take_last) {
        keep_run(std::make_unique<RangedRun>(RangedRun{std::move(response), take_last + 1, range.last}));
      } else if (response->has_surplus()) {
        // Bytes beyond the announced span arrived with the last piece.
        return SourceError::text("HTTP range body exceeds declared bounds");
      }
      ranged_end_ = add_sat(offset, copied);
      return static_cast<size_t>(copied);
    }
    response.reset();
    if (k < 3 && !cancellable_sleep(filtered(backoff(k)), cancel_token_, token)) return SourceError::cancelled();
  }
  return SourceError::text("incomplete HTTP range after " + std::to_string(copied) + "/" + std::to_string(len) +
                           " bytes: " + last_error.value_or("response ended early"));
}

void HttpSource::keep_run(std::unique_ptr<RangedRun> run) {
  if (run && run->position > run->last) run.reset();
  std::lock_guard lock(run_m_);
  std::swap(run_, run);  // an older run is dropped, after the lock
}

SourceResult<size_t> HttpSource::read_sequential(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) {
  if (!stream_lock_.lock(cancel_token_, token)) return SourceError::cancelled();
  CancellableUnlock g{stream_lock_};
  constexpr size_t kChunk = 256 * 1024;
  for (int k = 0; k < 4; ++k) {
    std::unique_ptr<StreamState> state = std::move(stream_);
    if (!state || state->position > offset) {
      state.reset();
      auto r = perform_request(*this, std::nullopt, token);
      if (!r.ok()) return r.error();
      if (r.value()->status() != 200) return SourceError::text("HTTP " + status_text(r.value()->status()));
      state = std::make_unique<StreamState>();
      state->response = std::move(r.value());
    }
    size_t copied = 0;
    bool failed = false;
    while (copied < len) {
      size_t unconsumed = state->chunk.size() - state->chunk_pos;
      if (unconsumed > 0) {
        if (state->position < offset) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(unconsumed, offset - state->position));
          state->chunk_pos += n;
          state->position += n;
        } else {
          size_t n = std::min(unconsumed, len - copied);
          std::memcpy(dst + copied, state->chunk.data() + state->chunk_pos, n);
          state->chunk_pos += n;
          state->position += n;
          copied += n;
        }
        continue;
      }
      // At the wanted offset the body goes straight into the caller's buffer.
      bool direct = state->position >= offset;
      if (!direct) state->chunk.resize(kChunk);
      auto piece = direct ? state->response->read(dst + copied, len - copied, cancel_token_, token)
                          : state->response->read(state->chunk.data(), kChunk, cancel_token_, token);
      if (piece.cancelled) return SourceError::cancelled();
      if (piece.error) {
        failed = true;
        break;
      }
      if (piece.bytes == 0) return copied;  // the resource ends here; the slot stays empty
      if (direct) {
        state->chunk.clear();
        state->chunk_pos = 0;
        state->position += piece.bytes;
        copied += piece.bytes;
      } else {
        state->chunk.resize(piece.bytes);
        state->chunk_pos = 0;
      }
    }
    if (!failed) {
      stream_ = std::move(state);
      return len;
    }
    state.reset();
    if (k < 3 && !cancellable_sleep(filtered(backoff(k)), cancel_token_, token)) return SourceError::cancelled();
  }
  return SourceError::text("HTTP stream disconnected");
}

}  // namespace zandrel
