// Decoding SUP display sets: each is checked against our own model of the PGS epoch before
// FFmpeg's decoder sees it, so every allocation it can cause is bounded and reserved; seeking
// picks a seek point from the index and falls back to earlier ones that do not validate.
#include <algorithm>
#include <cstring>
#include <limits>

#include "sup_internal.h"

namespace zandrel::media {

namespace {
namespace sup_decode {

constexpr uint64_t kCanvasMax = 4096;
constexpr uint64_t kObjectDataMax = 786432;

uint32_t be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

struct Composed {
  uint16_t id = 0;
  bool cropped = false;
};

ObjectSlot* find_object(EpochState& e, uint16_t id) {
  for (uint64_t i = 0; i < e.object_count; ++i)
    if (e.objects[i].id == id) return &e.objects[i];
  return nullptr;
}

Result<std::unique_ptr<AVCodecContext, CodecContextDeleter>, DecodeError> open_pgs_decoder() {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return DecodeError::allocation("AVCodecParameters");
  par->codec_type = AVMEDIA_TYPE_SUBTITLE;
  par->codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
  auto opened = open_bitmap_subtitle_decoder(par);
  avcodec_parameters_free(&par);
  if (!opened) return opened.error();
  // Damage the decoder would otherwise step over fails the display set instead.
  opened.value()->err_recognition = AV_EF_EXPLODE;
  return opened;
}

}  // namespace sup_decode
}  // namespace

void SupDecoderDeleter::operator()(SupDecoder* d) const { delete d; }

Result<DisplaySetCost, DecodeError> validate_display_set(EpochState& epoch, const uint8_t* data, size_t size) {
  if (!data || size < 3 || data[0] != kSegPcs || sup_be16(data + 1) > size - 3)
    return sup_error("first segment is not PCS");
  const uint8_t* pcs = data + 3;
  const size_t pcs_size = sup_be16(data + 1);
  if (pcs_size < 11) return sup_error("short PCS");
  epoch.canvas_width = sup_be16(pcs);
  epoch.canvas_height = sup_be16(pcs + 2);
  if (epoch.canvas_width < 1 || epoch.canvas_width > sup_decode::kCanvasMax || epoch.canvas_height < 1 ||
      epoch.canvas_height > sup_decode::kCanvasMax)
    return sup_error("unsupported canvas dimensions");
  if (pcs[7] >= 0x40) {
    epoch.object_count = 0;
    for (auto& p : epoch.palettes) p.used = false;
  }
  const uint8_t palette_id = pcs[9];
  const size_t count = pcs[10];
  if (count > 2) return sup_error("too many composition objects");
  sup_decode::Composed composed[2];
  size_t expected = 11;
  for (size_t i = 0; i < count; ++i) {
    if (pcs_size < expected + 8) return sup_error("short composition object");
    composed[i].id = sup_be16(pcs + expected);
    composed[i].cropped = (pcs[expected + 3] & 0x80) != 0;
    expected += composed[i].cropped ? 16 : 8;
  }
  if (pcs_size != expected) return sup_error("invalid composition object length");

  size_t pos = 3 + pcs_size;
  if (size - pos < 3) return sup_error("missing END");
  for (;;) {
    if (size - pos < 3) return sup_error("missing END");
    const uint8_t type = data[pos];
    const size_t seg_size = sup_be16(data + pos + 1);
    if (seg_size > size - pos - 3) return sup_error("missing END");
    const uint8_t* body = data + pos + 3;
    switch (type) {
      case kSegPds: {
        if (seg_size < 2 || seg_size > 1282 || (seg_size - 2) % 5 != 0) return sup_error("malformed palette");
        const uint8_t id = body[0];
        const bool known =
            std::any_of(epoch.palettes.begin(), epoch.palettes.end(), [&](auto& p) { return p.used && p.id == id; });
        if (!known) {
          auto free_slot = std::find_if(epoch.palettes.begin(), epoch.palettes.end(), [](auto& p) { return !p.used; });
          if (free_slot == epoch.palettes.end()) return sup_error("too many palettes in epoch");
          *free_slot = {true, id};
        }
        break;
      }
      case kSegOds: {
        if (seg_size < 5) return sup_error("short ODS");
        const uint16_t id = sup_be16(body);
        ObjectSlot* slot = sup_decode::find_object(epoch, id);
        if (!(body[3] & 0x80)) {
          if (!slot) return sup_error("ODS continuation has no initial segment");
          const uint64_t carried = seg_size - 4;
          if (carried > slot->remaining) return sup_error("oversize ODS continuation");
          slot->remaining -= carried;
          break;
        }
        if (seg_size <= 11) return sup_error("short initial ODS");
        const uint64_t data_length = sup_decode::be24(body + 4);
        if (data_length < 4 || data_length > sup_decode::kObjectDataMax + 4)
          return sup_error("unsupported ODS allocation");
        const uint64_t carried = seg_size - 11;
        if (carried > data_length - 4) return sup_error("oversize ODS payload");
        const uint64_t w = sup_be16(body + 7), h = sup_be16(body + 9);
        if (w < 1 || h < 1 || w > epoch.canvas_width || h > epoch.canvas_height) return sup_error("ODS outside canvas");
        const uint64_t estimate = 2 * (data_length - 4) + 256;
        if (slot) {
          slot->size = std::max(slot->size, estimate);
        } else {
          if (epoch.object_count == epoch.objects.size()) return sup_error("too many objects in epoch");
          slot = &epoch.objects[epoch.object_count++];
          slot->size = estimate;
        }
        slot->width = w;
        slot->height = h;
        slot->remaining = data_length - 4 - carried;
        slot->id = id;
        break;
      }
      case kSegWds:
        if (seg_size == 0) return sup_error("invalid Display Set segment");
        break;
      case kSegEnd: {
        if (seg_size != 0) return sup_error("invalid Display Set segment");
        uint64_t area = 0;
        if (count > 0) {
          const bool palette = std::any_of(epoch.palettes.begin(), epoch.palettes.end(),
                                           [&](auto& p) { return p.used && p.id == palette_id; });
          if (!palette) return sup_error("missing palette");
          for (size_t i = 0; i < count; ++i) {
            const ObjectSlot* o = sup_decode::find_object(epoch, composed[i].id);
            if (!o || o->remaining != 0) return sup_error("missing or incomplete object");
            area += o->width * o->height;
          }
        }
        DisplaySetCost cost;
        cost.transient_bytes = area + 4096;
        cost.overlay_bytes = area * 4 + 1024;
        for (uint64_t i = 0; i < epoch.object_count; ++i) cost.object_bytes += epoch.objects[i].size;
        return cost;
      }
      default:
        return sup_error("invalid Display Set segment");
    }
    pos += 3 + seg_size;
  }
}

Result<PacketPtr, DecodeError> make_pgs_packet(const uint8_t* data, size_t size) {
  PacketPtr p(av_packet_alloc());
  if (!p) return DecodeError::allocation("AVPacket");
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()) || av_new_packet(p.get(), static_cast<int>(size)) < 0)
    return DecodeError::allocation("external PGS packet");
  if (size) std::memcpy(p->data, data, size);
  return p;
}

Result<SupDecoderPtr, DecodeError> create_sup_decoder(const SupSource& source, CancelToken token) {
  if (!source.source || !source.index || !source.budget) return sup_error("requires a nonempty seekable source");
  auto working = budget_reserve(source.budget, kSupWorkingBytes);
  if (!working) return working.error();
  auto state = budget_reserve(source.budget, kSupStateBaseBytes);
  if (!state) return state.error();
  SupDecoderPtr d(new SupDecoder);
  d->reading.reader = make_windowed_reader(source.source, token);
  d->index_reader = make_windowed_reader(source.source, token);
  auto decoder = sup_decode::open_pgs_decoder();
  if (!decoder) return decoder.error();
  d->decoder = std::move(decoder.value());
  d->reading.packet.reserve(kSupPacketBytes);
  d->index = source.index;
  d->budget = source.budget;
  d->state_reservation = std::move(state.value());
  d->working_reservation = std::move(working.value());
  return d;
}

Result<std::optional<int64_t>, DecodeError> peek_display_set(SupDecoder& d) { return read_display_set(d.reading); }

Result<std::optional<subtitle_event::Bitmap>, DecodeError> decode_next_display_set(SupDecoder& d) {
  using Event = std::optional<subtitle_event::Bitmap>;
  auto time = read_display_set(d.reading);
  if (!time) return time.error();
  if (!time.value()) return Event();
  EpochState work = d.epoch;
  auto cost = validate_display_set(work, d.reading.packet.data(), d.reading.packet.size());
  if (!cost) return cost.error();
  const uint64_t state_bytes = sup_add_sat(cost->object_bytes, kSupStateBaseBytes);
  if (state_bytes > d.state_reservation.bytes()) {
    auto grown = budget_resize(d.state_reservation, state_bytes);
    if (!grown) return grown.error();
  }
  auto transient = budget_reserve(d.budget, cost->transient_bytes);
  if (!transient) return transient.error();
  auto overlay_share = budget_reserve(d.budget, cost->overlay_bytes);
  if (!overlay_share) return overlay_share.error();
  auto packet = make_pgs_packet(d.reading.packet.data(), d.reading.packet.size());
  if (!packet) return packet.error();
  auto event = decode_bitmap_subtitle(d.decoder.get(), packet.value().get(), *time.value(), 0);
  if (!event) return event.error();
  if (!event.value()) return sup_error("decoder did not produce a display event");
  if (event.value()->overlay) budget_attach(std::move(overlay_share.value()), event.value()->overlay);
  d.reading.pending = false;
  d.epoch = work;
  auto fitted = budget_resize(d.state_reservation, state_bytes);
  if (!fitted) return fitted.error();
  return event;
}

Result<bool, DecodeError> scan_sup_index_step(SupDecoder& d) {
  std::lock_guard lock(d.index->m);
  return scan_sup_index_window(*d.index, d.index_reader);
}

Result<Ok, DecodeError> seek_sup(SupDecoder& d, int64_t target_ms) {
  for (;;) {
    std::lock_guard lock(d.index->m);
    if (d.index->complete || (d.index->last_end_ms && *d.index->last_end_ms > target_ms)) break;
    auto more = scan_sup_index_window(*d.index, d.index_reader);
    if (!more) return more.error();
    if (!more.value()) break;
  }
  uint64_t bound = std::numeric_limits<uint64_t>::max();
  for (;;) {
    std::optional<SeekPoint> point;
    if (target_ms >= 0) {
      std::lock_guard lock(d.index->m);
      const auto& points = d.index->points;
      // Points are in file order with non-decreasing times: both conditions hold on a prefix.
      auto past = std::partition_point(points.begin(), points.end(), [&](const SeekPoint& p) {
        return p.pts / 90 <= static_cast<uint64_t>(target_ms) && p.offset < bound;
      });
      if (past != points.begin()) point = *(past - 1);
    }
    d.reading.next_offset = point ? point->offset : 0;
    d.reading.prev_pts = point ? std::optional<uint64_t>(point->pts) : std::nullopt;
    d.reading.pending = false;
    d.reading.packet.clear();
    d.epoch = EpochState{};
    auto fresh = sup_decode::open_pgs_decoder();
    if (!fresh) return fresh.error();
    d.decoder = std::move(fresh.value());
    auto state = budget_resize(d.state_reservation, kSupStateBaseBytes);
    if (!state) return state.error();
    if (!point) return Ok{};
    auto time = read_display_set(d.reading);
    if (!time) return time.error();
    if (!time.value()) return sup_error("missing seek point");
    EpochState empty;
    if (validate_display_set(empty, d.reading.packet.data(), d.reading.packet.size())) return Ok{};
    bound = point->offset;
  }
}

}  // namespace zandrel::media
