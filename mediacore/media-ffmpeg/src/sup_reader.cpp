// Reading SUP files: the shared budget, aligned window reads, segment headers, display sets
// packed for FFmpeg's PGS decoder, and the lazily built seek index.
#include <algorithm>
#include <cstring>
#include <limits>

#include "sup_internal.h"

namespace zandrel::media {

namespace {
namespace sup_reader {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

DecodeError source_failure(const SourceError& e) {
  return DecodeError::from_input(MediaInputError{MediaInputError::Kind::ByteSource, source_error_text(e)});
}

// Drops the entries of released overlays; the bytes of the live ones.
uint64_t prune_locked(PgsMemoryBudget& b) {
  uint64_t live = 0;
  std::erase_if(b.tracked, [&](const auto& entry) {
    if (entry.first.expired()) return true;
    live = sup_add_sat(live, entry.second);
    return false;
  });
  return live;
}

bool fits_locked(PgsMemoryBudget& b, uint64_t n) {
  const uint64_t live = prune_locked(b);
  return sup_add_sat(n, sup_add_sat(live, b.reserved)) <= kPgsBudgetBytes;
}

void give_back_locked(PgsMemoryBudget& b, uint64_t n) { b.reserved -= std::min(n, b.reserved); }

}  // namespace sup_reader
}  // namespace

using sup_reader::fits_locked;
using sup_reader::give_back_locked;
using sup_reader::kU64Max;
using sup_reader::prune_locked;
using sup_reader::source_failure;

DecodeError sup_error(std::string_view reason) {
  return DecodeError::ffmpeg(std::string("invalid external PGS subtitle: ").append(reason));
}
DecodeError pgs_budget_error() { return DecodeError::allocation(kPgsBudgetName); }
bool is_pgs_budget_error(const DecodeError& e) {
  return e.kind == DecodeError::Kind::Allocation && e.text == kPgsBudgetName;
}

std::shared_ptr<PgsMemoryBudget> make_pgs_memory_budget() { return std::make_shared<PgsMemoryBudget>(); }

uint64_t pgs_budget_in_use(PgsMemoryBudget& budget) {
  std::lock_guard lock(budget.m);
  return sup_add_sat(prune_locked(budget), budget.reserved);
}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& o) noexcept {
  if (this != &o) {
    release_budget_reservation(*this);
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

BudgetReservation::~BudgetReservation() { release_budget_reservation(*this); }

Result<BudgetReservation, DecodeError> budget_reserve(const std::shared_ptr<PgsMemoryBudget>& budget, uint64_t n) {
  if (!budget) return pgs_budget_error();
  std::lock_guard lock(budget->m);
  if (!fits_locked(*budget, n)) return pgs_budget_error();
  budget->reserved += n;
  return BudgetReservation(budget, n);
}

Result<Ok, DecodeError> budget_resize(BudgetReservation& r, uint64_t bytes) {
  if (!r.budget_) {
    if (bytes == 0) return Ok{};
    return pgs_budget_error();
  }
  std::lock_guard lock(r.budget_->m);
  if (bytes > r.bytes_) {
    const uint64_t more = bytes - r.bytes_;
    if (!fits_locked(*r.budget_, more)) return pgs_budget_error();
    r.budget_->reserved += more;
  } else {
    give_back_locked(*r.budget_, r.bytes_ - bytes);
  }
  r.bytes_ = bytes;
  return Ok{};
}

void budget_attach(BudgetReservation&& r, const subtitles::SharedOverlay& overlay) {
  if (!r.budget_) return;
  {
    std::lock_guard lock(r.budget_->m);
    give_back_locked(*r.budget_, r.bytes_);
    if (overlay && r.bytes_ != 0) r.budget_->tracked.emplace_back(overlay, r.bytes_);
  }
  r.bytes_ = 0;
  r.budget_.reset();
}

void release_budget_reservation(BudgetReservation& r) {
  if (r.budget_ && r.bytes_ != 0) {
    std::lock_guard lock(r.budget_->m);
    give_back_locked(*r.budget_, r.bytes_);
  }
  r.bytes_ = 0;
  r.budget_.reset();
}

WindowedReader make_windowed_reader(SharedSource source, CancelToken token) {
  WindowedReader r;
  r.source = std::move(source);
  r.token = std::move(token);
  r.window.assign(kSupWindowBytes, 0);
  return r;
}

Result<ExactRead, DecodeError> read_exact_at(WindowedReader& r, uint64_t offset, uint8_t* dst, size_t n) {
  size_t copied = 0;
  while (copied < n) {
    if (r.token.is_cancelled()) return source_failure(SourceError::cancelled());
    // Differences, not sums: a window at the very top of the offset space must not wrap.
    if (offset < r.window_start || offset - r.window_start >= r.valid) {
      r.window_start = offset - offset % kSupWindowBytes;
      r.valid = 0;
      while (r.valid < kSupWindowBytes) {
        const size_t want = static_cast<size_t>(kSupWindowBytes - r.valid);
        auto got = r.source->read_at_with_token(r.window_start + r.valid, r.window.data() + r.valid, want, r.token);
        if (!got.ok()) return source_failure(got.error());
        const size_t k = std::min(got.value(), want);
        if (k == 0) break;
        r.valid += k;
      }
      if (offset - r.window_start >= r.valid) {
        if (copied == 0) return ExactRead::CleanEnd;
        return sup_error("truncated segment");
      }
    }
    const uint64_t at = offset - r.window_start;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - copied, r.valid - at));
    std::memcpy(dst + copied, r.window.data() + at, k);
    copied += k;
    if (copied < n && offset > kU64Max - k) return sup_error("truncated segment");
    offset += k;
  }
  return ExactRead::Complete;
}

Result<std::optional<SegmentHeader>, DecodeError> read_segment_header(WindowedReader& r, uint64_t offset) {
  uint8_t h[13];
  auto read = read_exact_at(r, offset, h, sizeof h);
  if (!read) return read.error();
  if (read.value() == ExactRead::CleanEnd) return std::optional<SegmentHeader>();
  if (h[0] != 'P' || h[1] != 'G') return sup_error("expected PG segment magic");
  SegmentHeader out;
  out.size = sup_be16(h + 11);
  if (offset > kU64Max - 13 - out.size) return sup_error("segment offset overflow");
  out.next_offset = offset + 13 + out.size;
  if (auto size = r.source->size(); size && out.next_offset > *size) return sup_error("truncated segment payload");
  out.pts = (static_cast<uint32_t>(h[2]) << 24) | (static_cast<uint32_t>(h[3]) << 16) |
            (static_cast<uint32_t>(h[4]) << 8) | h[5];
  out.type = h[10];
  return std::optional<SegmentHeader>(out);
}

Result<uint64_t, DecodeError> unwrap_pts(std::optional<uint64_t>& prev, uint32_t pts) {
  if (!prev) {
    prev = pts;
    return static_cast<uint64_t>(pts);
  }
  const uint32_t d = pts - static_cast<uint32_t>(*prev);
  if (d >= 0x80000000u) return sup_error("nonmonotonic PCS timestamp");
  if (*prev > kU64Max - d) return sup_error("PTS overflow");
  prev = *prev + d;
  return *prev;
}

void offer_seek_point(SupIndex& index, SeekPoint point) {
  auto& points = index.points;
  if (points.size() >= kSupMaxSeekPoints) {
    constexpr int64_t kDoublingLimit = 4611686018427387903;
    index.min_spacing_ms = index.min_spacing_ms > kDoublingLimit ? std::numeric_limits<int64_t>::max()
                                                                 : 2 * std::max<int64_t>(index.min_spacing_ms, 1000);
    const auto spacing = static_cast<uint64_t>(index.min_spacing_ms);
    size_t kept = 1;
    for (size_t i = 1; i < points.size(); ++i) {
      const uint64_t last = points[kept - 1].pts / 90, here = points[i].pts / 90;
      if (here >= last && here - last >= spacing) points[kept++] = points[i];
    }
    if (kept == points.size()) --kept;
    points.resize(kept);
  }
  if (points.empty()) {
    points.push_back(point);
    return;
  }
  const uint64_t step = point.pts > points.back().pts ? (point.pts - points.back().pts) / 90 : 0;
  if (step >= static_cast<uint64_t>(index.min_spacing_ms)) points.push_back(point);
}

Result<bool, DecodeError> scan_sup_index_window(SupIndex& index, WindowedReader& r) {
  if (index.complete) return false;
  const uint64_t base = index.scan_offset - index.scan_offset % kSupWindowBytes;
  const uint64_t limit = base > kU64Max - kSupWindowBytes ? kU64Max : base + kSupWindowBytes;
  while (index.scan_offset < limit) {
    auto header = read_segment_header(r, index.scan_offset);
    if (!header) return header.error();
    if (!header.value()) {
      if (index.open_state != OpenDisplaySet::None) return sup_error("missing END");
      index.complete = true;
      return false;
    }
    const SegmentHeader& h = *header.value();
    if (h.type == kSegPcs) {
      if (h.size < 11 || index.open_state != OpenDisplaySet::None) return sup_error("malformed PCS");
      uint8_t pcs[11];
      auto read = read_exact_at(r, index.scan_offset + 13, pcs, sizeof pcs);
      if (!read) return read.error();
      if (read.value() == ExactRead::CleanEnd) return sup_error("truncated segment payload");
      auto pts = unwrap_pts(index.prev_pts, h.pts);
      if (!pts) return pts.error();
      index.open_offset = index.scan_offset;
      index.open_pts = pts.value();
      // Acquisition points (0x40) and epoch starts (0x80) can be decoded from scratch.
      const auto state = static_cast<int8_t>(static_cast<uint8_t>(pcs[7] - 0x40));
      index.open_state = state >= 0 ? OpenDisplaySet::SeekPoint : OpenDisplaySet::NotSeekPoint;
    } else if (h.type == kSegEnd) {
      if (index.open_state == OpenDisplaySet::None) return sup_error("empty display set");
      const bool seek_point = index.open_state == OpenDisplaySet::SeekPoint;
      index.open_state = OpenDisplaySet::None;
      index.last_end_ms = static_cast<int64_t>(index.open_pts / 90);
      if (seek_point) offer_seek_point(index, {index.open_offset, index.open_pts});
    }
    index.scan_offset = h.next_offset;
  }
  return true;
}

Result<std::optional<int64_t>, DecodeError> read_display_set(DisplaySetReader& r) {
  using Time = std::optional<int64_t>;
  if (r.pending) return Time(r.pending_ms);
  r.packet.clear();
  auto first = read_segment_header(r.reader, r.next_offset);
  if (!first) return first.error();
  if (!first.value()) {
    if (r.next_offset == 0) return sup_error("empty file");
    return Time();
  }
  if (first.value()->type != kSegPcs) return sup_error("expected PCS");
  auto unwrapped = unwrap_pts(r.prev_pts, first.value()->pts);
  if (!unwrapped) return unwrapped.error();
  const auto time_ms = static_cast<int64_t>(unwrapped.value() / 90);
  uint64_t offset = r.next_offset;
  SegmentHeader seg = *first.value();
  for (;;) {
    if (r.packet.size() + seg.size + 3 > kSupPacketBytes) return sup_error("Display Set exceeds packet budget");
    const size_t at = r.packet.size();
    r.packet.resize(at + 3 + seg.size);
    r.packet[at] = seg.type;
    r.packet[at + 1] = static_cast<uint8_t>(seg.size >> 8);
    r.packet[at + 2] = static_cast<uint8_t>(seg.size);
    auto payload = read_exact_at(r.reader, offset + 13, r.packet.data() + at + 3, seg.size);
    if (!payload) return payload.error();
    if (payload.value() == ExactRead::CleanEnd) return sup_error("truncated segment payload");
    r.next_offset = seg.next_offset;
    if (seg.type == kSegEnd) {
      r.pending = true;
      r.pending_ms = time_ms;
      return Time(time_ms);
    }
    auto next = read_segment_header(r.reader, r.next_offset);
    if (!next) return next.error();
    if (!next.value()) return sup_error("missing END");
    if (next.value()->type == kSegPcs) return sup_error("unexpected PCS before END");
    offset = r.next_offset;
    seg = *next.value();
  }
}

Result<SupSource, DecodeError> open_sup_source(SharedSource source, std::shared_ptr<PgsMemoryBudget> budget) {
  if (!source || !source->is_seekable() || source->size() == std::optional<uint64_t>(0))
    return sup_error("requires a nonempty seekable source");
  // A caller without a budget of its own still gets the cap.
  if (!budget) budget = make_pgs_memory_budget();
  auto reservation = budget_reserve(budget, kSupIndexBytes);
  if (!reservation) return reservation.error();
  auto index = std::make_shared<SupIndex>();
  index->points.reserve(kSupMaxSeekPoints);
  index->reservation = std::move(reservation.value());
  return SupSource{std::move(source), std::move(index), std::move(budget)};
}

}  // namespace zandrel::media
