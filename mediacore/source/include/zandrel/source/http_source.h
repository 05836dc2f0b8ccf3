#pragma once
// HTTP(S) media sources: opening with a Range probe, the request sender (retries, Retry-After,
// URL refresh) and the streaming reader (ranged requests, or one forward-moving response).

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/source/byte_source.h"
#include "zandrel/source/http_client.h"
#include "zandrel/source/http_policy.h"
#include "zandrel/source/url_refresh.h"

namespace zandrel {

struct UrlRefreshHandle {
  std::string key;
  std::shared_ptr<UrlRefresher> provider;
};

// A lock whose waiters give up when a token fires.
class CancellableLock {
 public:
  bool lock(const CancelToken& a, const CancelToken& b);
  void lock() { lock(CancelToken(), CancelToken()); }
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Unlocks a CancellableLock that was taken.
struct CancellableUnlock {
  CancellableLock& lock;
  ~CancellableUnlock() { lock.unlock(); }
};

// The open body of a server that ignored Range.
struct StreamState {
  ResponsePtr response;
  std::vector<uint8_t> chunk;
  size_t chunk_pos = 0;
  uint64_t position = 0;
};

// The rest of a ranged answer that asked for more than its read took: `position` is the offset
// of its next byte, `last` the last byte it carries.
struct RangedRun {
  ResponsePtr response;
  uint64_t position = 0;
  uint64_t last = 0;
};

class HttpSource final : public ByteSource {
 public:
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  std::optional<CancelToken> cancel_token() override { return cancel_token_.clone(); }
  std::optional<uint64_t> size() override { return size_; }
  bool is_seekable() override { return ranges_supported_; }
  void cancel() override { cancel_token_.cancel(); }

  bool hls_content() const { return hls_content_; }
  bool ranges_supported() const { return ranges_supported_; }
  const Url& effective_url() const { return effective_url_; }
  uint64_t network_bytes() const { return network_bytes_->load(); }
  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const std::optional<UrlRefreshHandle>& refresh() const { return refresh_; }
  // A copy of the current request target.
  RequestTarget target();

  // Internals shared by the sender and the reader.
  CancelToken cancel_token_;
  std::optional<uint64_t> size_;
  bool ranges_supported_ = false;
  bool hls_content_ = false;
  Url effective_url_;
  std::shared_ptr<HttpClient> client_;
  std::optional<UrlRefreshHandle> refresh_;
  std::shared_ptr<std::atomic<uint64_t>> network_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  CancellableLock target_lock_;
  RequestTarget target_;  // under target_lock_
  CancellableLock stream_lock_;
  std::unique_ptr<StreamState> stream_;  // under stream_lock_
  std::mutex run_m_;
  std::unique_ptr<RangedRun> run_;  // under run_m_
  // Where the latest ranged read ended: a read starting there asks for a longer run.
  std::atomic<uint64_t> ranged_end_{UINT64_MAX};

 private:
  SourceResult<size_t> read_ranged(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token);
  void keep_run(std::unique_ptr<RangedRun> run);
  SourceResult<size_t> read_sequential(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token);
};
using SharedHttpSource = std::shared_ptr<HttpSource>;

SourceResult<SharedHttpSource> open_http_source(const std::string& uri,
                                                const std::map<std::string, std::string>& headers,
                                                std::optional<UrlRefreshHandle> refresh, CancelToken token);
SourceResult<SharedHttpSource> open_manifest_resource(HttpSource& parent, const std::string& url,
                                                      std::optional<std::string> key, CancelToken token,
                                                      const CancelToken& caller_token);

// One GET for the source's current target, with retries and URL refresh; the range is
// (first, last), both inclusive. Blocks the calling thread.
struct ByteSpan {
  uint64_t first = 0;
  uint64_t last = 0;
};
SourceResult<ResponsePtr> perform_request(HttpSource& source, std::optional<ByteSpan> range, const CancelToken& token);

// Sleeps, waking early when a token fires; true when it slept the whole delay.
bool cancellable_sleep(std::chrono::milliseconds d, const CancelToken& a, const CancelToken& b);

}  // namespace zandrel
