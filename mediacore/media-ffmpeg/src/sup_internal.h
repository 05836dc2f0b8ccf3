#pragma once
// The parts of the SUP reader and decoder that its tests and its fuzz harness look into: the
// shared budget and its reservations, the windowed reader, the segment and display-set readers,
// the seek index, the epoch model that display sets are validated against, and the decoder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ffmpeg_handles.h"
#include "zandrel/media_ffmpeg/sup.h"

namespace zandrel::media {

inline constexpr uint64_t kSupWindowBytes = 524288;
inline constexpr size_t kSupPacketBytes = 1048576;
inline constexpr size_t kSupMaxSeekPoints = 4096;
inline constexpr uint64_t kSupIndexBytes = 66560;
inline constexpr uint64_t kSupWorkingBytes = 4325376;
inline constexpr uint64_t kSupStateBaseBytes = 4096;
inline constexpr uint8_t kSegPds = 0x14, kSegOds = 0x15, kSegPcs = 0x16, kSegWds = 0x17, kSegEnd = 0x80;

inline uint16_t sup_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t sup_add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The FFmpeg kind carrying "invalid external PGS subtitle: " + reason.
DecodeError sup_error(std::string_view reason);
DecodeError pgs_budget_error();

class PgsMemoryBudget {
 public:
  std::mutex m;
  std::vector<std::pair<std::weak_ptr<const subtitles::SubtitleOverlay>, uint64_t>> tracked;
  uint64_t reserved = 0;
};

// Bytes held from a budget; dropping it gives them back.
class BudgetReservation {
 public:
  BudgetReservation() = default;
  BudgetReservation(std::shared_ptr<PgsMemoryBudget> budget, uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetReservation(BudgetReservation&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetReservation& operator=(BudgetReservation&& o) noexcept;
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  ~BudgetReservation();

  uint64_t bytes() const { return bytes_; }
  const std::shared_ptr<PgsMemoryBudget>& budget() const { return budget_; }

 private:
  friend Result<Ok, DecodeError> budget_resize(BudgetReservation& r, uint64_t bytes);
  friend void budget_attach(BudgetReservation&& r, const subtitles::SharedOverlay& overlay);
  friend void release_budget_reservation(BudgetReservation& r);
  std::shared_ptr<PgsMemoryBudget> budget_;
  uint64_t bytes_ = 0;
};

Result<BudgetReservation, DecodeError> budget_reserve(const std::shared_ptr<PgsMemoryBudget>& budget, uint64_t bytes);
// Growing may fail, leaving the reservation as it was; shrinking gives the difference back.
Result<Ok, DecodeError> budget_resize(BudgetReservation& r, uint64_t bytes);
// The reservation's bytes stay counted until the overlay's last holder drops it.
void budget_attach(BudgetReservation&& r, const subtitles::SharedOverlay& overlay);
void release_budget_reservation(BudgetReservation& r);

// A positioned reader over a byte source through one aligned 512 KiB window.
struct WindowedReader {
  SharedSource source;
  CancelToken token;
  std::vector<uint8_t> window;
  uint64_t window_start = 0;
  uint64_t valid = 0;
};
WindowedReader make_windowed_reader(SharedSource source, CancelToken token);

enum class ExactRead { Complete, CleanEnd };
Result<ExactRead, DecodeError> read_exact_at(WindowedReader& r, uint64_t offset, uint8_t* dst, size_t n);

struct SegmentHeader {
  uint16_t size = 0;
  uint64_t next_offset = 0;
  uint32_t pts = 0;
  uint8_t type = 0;
};
// None: the file ends cleanly at `offset`.
Result<std::optional<SegmentHeader>, DecodeError> read_segment_header(WindowedReader& r, uint64_t offset);
// Forward steps of less than 2^31 ticks, across the 32-bit wrap.
Result<uint64_t, DecodeError> unwrap_pts(std::optional<uint64_t>& prev, uint32_t pts);

struct SeekPoint {
  uint64_t offset = 0;
  uint64_t pts = 0;
};

enum class OpenDisplaySet : uint8_t { NotSeekPoint = 0, SeekPoint = 1, None = 2 };

struct SupIndex {
  std::mutex m;
  std::optional<uint64_t> prev_pts;
  std::optional<int64_t> last_end_ms;
  std::vector<SeekPoint> points;
  uint64_t open_offset = 0;
  uint64_t open_pts = 0;
  OpenDisplaySet open_state = OpenDisplaySet::None;
  BudgetReservation reservation;
  uint64_t scan_offset = 0;
  int64_t min_spacing_ms = 0;
  bool complete = false;
};
// With the index locked: one window of headers; false once the whole file is scanned.
Result<bool, DecodeError> scan_sup_index_window(SupIndex& index, WindowedReader& r);
void offer_seek_point(SupIndex& index, SeekPoint point);

struct DisplaySetReader {
  std::optional<uint64_t> prev_pts;
  bool pending = false;
  int64_t pending_ms = 0;
  std::vector<uint8_t> packet;
  uint64_t next_offset = 0;
  WindowedReader reader;
};
// The time of the display set now in the packet (pending), or none at the end of the file.
Result<std::optional<int64_t>, DecodeError> read_display_set(DisplaySetReader& r);

struct PaletteSlot {
  bool used = false;
  uint8_t id = 0;
};
struct ObjectSlot {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t remaining = 0;
  uint64_t size = 0;
  uint16_t id = 0;
};
struct EpochState {
  std::array<PaletteSlot, 8> palettes{};
  uint64_t object_count = 0;
  std::array<ObjectSlot, 64> objects{};
  uint64_t canvas_width = 0;
  uint64_t canvas_height = 0;
};
struct DisplaySetCost {
  uint64_t transient_bytes = 0;
  uint64_t overlay_bytes = 0;
  uint64_t object_bytes = 0;
  bool operator==(const DisplaySetCost&) const = default;
};
// Updates the epoch it is given (callers pass a copy and commit it after decoding).
Result<DisplaySetCost, DecodeError> validate_display_set(EpochState& epoch, const uint8_t* data, size_t size);
Result<PacketPtr, DecodeError> make_pgs_packet(const uint8_t* data, size_t size);

class SupDecoder {
 public:
  DisplaySetReader reading;
  EpochState epoch;
  WindowedReader index_reader;
  std::shared_ptr<SupIndex> index;
  std::shared_ptr<PgsMemoryBudget> budget;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder;
  BudgetReservation state_reservation;
  BudgetReservation working_reservation;
};

}  // namespace zandrel::media
