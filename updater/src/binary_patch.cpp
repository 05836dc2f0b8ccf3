#include "binary_patch.h"

#include <cstdint>
#include <memory>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "updater_error.h"

namespace orvane {

namespace {

// The decompressed patch stream, pulled byte range by byte range.
class PatchStream {
 public:
  explicit PatchStream(int fd) : fd_(fd), dctx_(ZSTD_createDStream(), &ZSTD_freeDStream) {
    if (!dctx_) throw UpdateError("cannot start zstd decompression");
    ZSTD_initDStream(dctx_.get());
    in_.resize(ZSTD_DStreamInSize());
    out_.resize(ZSTD_DStreamOutSize());
  }

  // Reads one byte; false at the clean end of the stream.
  bool byte(unsigned char& value) {
    if (pos_ == end_ && !fill()) return false;
    value = out_[pos_++];
    return true;
  }

  // Hands up to `want` bytes already decoded (at least one unless the stream ended).
  std::size_t take(const unsigned char*& data, std::size_t want) {
    if (pos_ == end_ && !fill()) return 0;
    std::size_t n = std::min(want, end_ - pos_);
    data = out_.data() + pos_;
    pos_ += n;
    return n;
  }

 private:
  bool fill() {
    pos_ = end_ = 0;
    for (;;) {
      if (input_.pos == input_.size && !pendingOutput_) {
        if (inputEnded_) {
          if (!frameComplete_) throw UpdateError("truncated zstd stream");
          return false;
        }
        ssize_t n;
        do n = ::read(fd_, in_.data(), in_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw lastOsError();
        if (n == 0) {
          inputEnded_ = true;
          continue;
        }
        input_ = ZSTD_inBuffer{in_.data(), static_cast<std::size_t>(n), 0};
      }
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      std::size_t r = ZSTD_decompressStream(dctx_.get(), &output, &input_);
      if (ZSTD_isError(r)) throw UpdateError(std::string("zstd: ") + ZSTD_getErrorName(r));
      frameComplete_ = r == 0;
      // A full output buffer may leave data inside zstd.
      pendingOutput_ = output.pos == output.size;
      if (output.pos > 0) {
        end_ = output.pos;
        return true;
      }
    }
  }

  int fd_;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> dctx_;
  std::vector<unsigned char> in_, out_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  std::size_t pos_ = 0, end_ = 0;
  bool inputEnded_ = false, frameComplete_ = false, pendingOutput_ = false;
};

// Reads a base-128 integer. `mayEnd` allows the stream to end before (or inside) it, which
// marks the end of the patch.
bool readVarint(PatchStream& stream, std::uint64_t& value, bool mayEnd) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    unsigned char b;
    if (!stream.byte(b)) {
      if (mayEnd) return false;
      throw UpdateError("Reached EOF");
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  throw UpdateError("Unterminated varint");
}

std::uint32_t readLe32(PatchStream& stream) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char b;
    if (!stream.byte(b)) throw UpdateError("invalid patch header");
    v |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  return v;
}

}  // namespace

std::uint64_t ApplyBinaryPatch(int patchFd, int oldFd, std::uint64_t outputLimit,
                               const std::function<void(const unsigned char*, std::size_t)>& sink) {
  PatchStream stream(patchFd);
  if (readLe32(stream) != kPatchMagic || readLe32(stream) != kPatchVersion) throw UpdateError("invalid patch header");
  std::uint64_t produced = 0;
  // Returns false once the cap is reached: nothing past it is decoded, so a small patch that
  // expands without end costs no more than the cap.
  auto emit = [&](const unsigned char* data, std::size_t n) {
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, outputLimit - produced));
    if (keep > 0) sink(data, keep);
    produced += keep;
    return produced < outputLimit;
  };
  std::int64_t oldPos = 0;
  unsigned char scratch[4096];
  for (;;) {
    std::uint64_t addLength;
    if (!readVarint(stream, addLength, true)) break;
    while (addLength > 0) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(addLength, sizeof scratch));
      ssize_t got;
      do got = ::pread(oldFd, scratch, piece, oldPos);
      while (got < 0 && errno == EINTR);
      if (got < 0) throw lastOsError();
      if (static_cast<std::size_t>(got) != piece) throw UpdateError("patch reads past the end of the old program");
      std::size_t done = 0;
      while (done < piece) {
        const unsigned char* diff;
        std::size_t n = stream.take(diff, piece - done);
        if (n == 0) throw UpdateError("Reached EOF");
        for (std::size_t i = 0; i < n; ++i) scratch[done + i] = static_cast<unsigned char>(scratch[done + i] + diff[i]);
        done += n;
      }
      if (!emit(scratch, piece)) return produced;
      oldPos += static_cast<std::int64_t>(piece);
      addLength -= piece;
    }
    std::uint64_t copyLength;
    readVarint(stream, copyLength, false);
    while (copyLength > 0) {
      const unsigned char* data;
      std::size_t n = stream.take(data, static_cast<std::size_t>(std::min<std::uint64_t>(copyLength, 1 << 20)));
      if (n == 0) throw UpdateError("Reached EOF");
      if (!emit(data, n)) return produced;
      copyLength -= n;
    }
    std::uint64_t zigzag;
    readVarint(stream, zigzag, false);
    // Zig-zag: even values move forward by value/2, odd ones back by (value+1)/2. Both are
    // worked out unsigned, so UINT64_MAX (back by 2^63) cannot overflow.
    const std::uint64_t distance = (zigzag >> 1) + (zigzag & 1);
    const auto position = static_cast<std::uint64_t>(oldPos);
    if (zigzag & 1) {
      if (distance > position) throw UpdateError("patch seeks before the start of the old program");
      oldPos = static_cast<std::int64_t>(position - distance);
    } else {
      if (distance > static_cast<std::uint64_t>(INT64_MAX) - position)
        throw UpdateError("patch seeks past the end of the old program");
      oldPos = static_cast<std::int64_t>(position + distance);
    }
  }
  return produced;
}

}  // namespace orvane
