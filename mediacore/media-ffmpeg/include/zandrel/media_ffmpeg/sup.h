#pragma once
// External PGS subtitle files (.sup): a plain sequence of "PG" segments read by the engine
// itself. Display sets are packed into the packet FFmpeg's PGS decoder takes, checked against
// the current epoch with fixed limits, and every allocation of these files stays inside one
// shared 16 MiB budget. A seek index is built lazily, one 512 KiB window at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "zandrel/media_ffmpeg/decode_error.h"
#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/subtitle_stream.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::media {

inline constexpr uint64_t kPgsBudgetBytes = 16777216;
inline constexpr const char* kPgsBudgetName = "external PGS 16 MiB budget";

// Shared by every SUP source, decoder and overlay of its owner (a player holds one).
class PgsMemoryBudget;
std::shared_ptr<PgsMemoryBudget> make_pgs_memory_budget();
// Bytes held by reservations plus the bytes of overlays still alive (pruned first).
uint64_t pgs_budget_in_use(PgsMemoryBudget& budget);

struct SupIndex;

// What opening a SUP file yields.
struct SupSource {
  SharedSource source;
  std::shared_ptr<SupIndex> index;
  std::shared_ptr<PgsMemoryBudget> budget;
};

// Needs a seekable source whose size is not known to be 0.
Result<SupSource, DecodeError> open_sup_source(SharedSource source, std::shared_ptr<PgsMemoryBudget> budget);

// One per worker and track.
class SupDecoder;
struct SupDecoderDeleter {
  void operator()(SupDecoder* d) const;
};
using SupDecoderPtr = std::unique_ptr<SupDecoder, SupDecoderDeleter>;

Result<SupDecoderPtr, DecodeError> create_sup_decoder(const SupSource& source, CancelToken token);
// The time in ms of the next display set (read into the packet and kept pending), or none at
// the end of the file.
Result<std::optional<int64_t>, DecodeError> peek_display_set(SupDecoder& decoder);
// The next display set as a bitmap event; none at the end of the file. A display set that fails
// stays pending, so the next call fails the same way until a seek.
Result<std::optional<subtitle_event::Bitmap>, DecodeError> decode_next_display_set(SupDecoder& decoder);
// Afterwards decoding starts at the last usable seek point at or before the target.
Result<Ok, DecodeError> seek_sup(SupDecoder& decoder, int64_t target_ms);
// One window of the background index scan: whether more of the file remains to be scanned.
Result<bool, DecodeError> scan_sup_index_step(SupDecoder& decoder);

// The worker recognises exactly this failure.
bool is_pgs_budget_error(const DecodeError& e);

}  // namespace zandrel::media
