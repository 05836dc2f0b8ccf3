#pragma once
// The fuzz input as a seekable byte source of known size.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zandrel/source/byte_source.h"

namespace media_fuzz {

class SpanSource final : public zandrel::ByteSource {
 public:
  explicit SpanSource(std::string_view data) : data_(data) {}
  zandrel::SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token_);
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                   const zandrel::CancelToken&) override {
    if (offset >= data_.size() || len == 0) return size_t{0};
    const size_t n = std::min(len, data_.size() - static_cast<size_t>(offset));
    std::memcpy(dst, data_.data() + offset, n);
    return n;
  }
  std::optional<uint64_t> size() override { return data_.size(); }
  bool is_seekable() override { return true; }
  void cancel() override { token_.cancel(); }

 private:
  std::string_view data_;
  zandrel::CancelToken token_;
};

}  // namespace media_fuzz
