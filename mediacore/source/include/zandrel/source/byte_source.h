#pragma once
// The random-access byte source contract shared by every source kind, its error type and
// the cancellable per-consumer view.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/shared/cancel_token.h"

namespace zandrel {

struct SourceError {
  enum class Kind { Io, Cancelled, Message, OffsetOutOfRange };
  Kind kind = Kind::Message;
  std::error_code io;   // Io: the operating system's error
  std::string message;  // Io: its text; Message: the text
  uint64_t offset = 0;  // OffsetOutOfRange

  static SourceError io_error(std::error_code ec) { return {Kind::Io, ec, ec.message(), 0}; }
  static SourceError io_error(std::error_code ec, std::string text) { return {Kind::Io, ec, std::move(text), 0}; }
  static SourceError cancelled() { return {Kind::Cancelled, {}, {}, 0}; }
  static SourceError text(std::string m) { return {Kind::Message, {}, std::move(m), 0}; }
  static SourceError out_of_range(uint64_t off) { return {Kind::OffsetOutOfRange, {}, {}, off}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// Appends the error's text to the sink.
void source_error_text(const SourceError& e, std::string& sink);
std::string source_error_text(const SourceError& e);

template <class T>
class SourceResult {
 public:
  SourceResult(T v) : v_(std::move(v)) {}
  SourceResult(SourceError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  SourceError& error() { return std::get<1>(v_); }
  const SourceError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SourceError> v_;
};

// Statistics of a block cache in front of a source (filled by the block cache).
struct CacheStats {
  std::optional<uint64_t> size;                              // absent for a playlist
  std::vector<std::pair<uint64_t, uint64_t>> cached_ranges;  // [start, end), merged, ascending
  uint64_t network_bytes = 0;
  uint64_t download_bytes_per_sec = 0;
  double cache_hit_ratio = 0;
  uint64_t pending_reads = 0;
};

class ByteSource;
using SharedSource = std::shared_ptr<ByteSource>;

// Every operation may be called from several threads at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) = 0;
  virtual SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                  const CancelToken& token) = 0;
  virtual SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& token);
  virtual std::optional<std::string> hls_playlist_url() { return std::nullopt; }
  virtual std::optional<CancelToken> cancel_token() { return std::nullopt; }
  virtual std::optional<CacheStats> cache_stats() { return std::nullopt; }
  virtual std::optional<uint64_t> size() = 0;
  virtual bool is_seekable() = 0;
  virtual void cancel() = 0;
  virtual void interrupt() {}
};

inline constexpr const char* kRelatedUnavailable = "related resource is unavailable";

// A view with its own token: cancelling it ends its own reads only.
class CancellableSource final : public ByteSource {
 public:
  CancellableSource(SharedSource inner, CancelToken token) : inner_(std::move(inner)), token_(std::move(token)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  SourceResult<SharedSource> open_related(const std::string& url, const CancelToken& token) override;
  std::optional<std::string> hls_playlist_url() override { return inner_->hls_playlist_url(); }
  std::optional<CancelToken> cancel_token() override { return token_.clone(); }
  std::optional<CacheStats> cache_stats() override { return inner_->cache_stats(); }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return inner_->is_seekable(); }
  void cancel() override;
  void interrupt() override {}

 private:
  SharedSource inner_;
  CancelToken token_;
};

std::shared_ptr<CancellableSource> cancellable_source(SharedSource source);
// The object's own token (a clone).
std::optional<CancelToken> source_cancel_token(ByteSource& source);

// The result of the openers.
struct OpenedSource {
  std::string hint;
  std::optional<std::string> local_path;
  SharedSource source;
};

}  // namespace zandrel
