// Chapter titles come from media files and segments from media servers. Titles of arbitrary
// bytes classify without failing; segments and cached ranges read from the bytes must come out
// as the rules promise: validated segments within their limits, merges sorted and free of
// overlaps of one kind, buffered ranges sorted, disjoint and separated by real gaps.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/shared/playback_rules.h"

using velmora::fuzz::check;
using namespace zandrel::library;

namespace {

struct Bytes {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

Segment segment_from(Bytes& b) {
  const uint8_t flags = b.take<uint8_t>();
  Segment s;
  s.kind = (flags & 1) ? SegmentKind::Credits : SegmentKind::Intro;
  s.source = static_cast<SegmentSource>((flags >> 1) & 3);
  s.final_segment = (flags & 8) != 0;
  // Small values most of the time, so the limits are reached from both sides.
  s.start_ms = (flags & 16) ? b.take<int64_t>() : b.take<int16_t>() * 1000;
  s.end_ms = (flags & 32) ? b.take<int64_t>() : b.take<int16_t>() * 1000;
  return s;
}

void titles(const std::string& rest) { (void)classify_chapter_title(rest); }

void segments(const std::string& rest) {
  Bytes b{reinterpret_cast<const uint8_t*>(rest.data()), rest.size()};
  const uint8_t head = b.take<uint8_t>();
  std::optional<int64_t> duration;
  if (head & 1) duration = (head & 2) ? b.take<int64_t>() : b.take<int32_t>();
  std::vector<Segment> first, second;
  while (b.n > 0) (b.take<uint8_t>() & 1 ? second : first).push_back(segment_from(b));
  for (const auto* list : {&first, &second}) {
    for (const Segment& s : *list) {
      const auto v = validate_media_segment(s, duration);
      if (!v) continue;
      const int64_t limit = v->kind == SegmentKind::Intro ? 300000 : 900000;
      check(v->start_ms >= 0 && v->start_ms < v->end_ms && v->end_ms - v->start_ms <= limit, "validated span");
      check(v->end_ms <= s.end_ms && v->kind == s.kind && v->source == s.source, "only the end is clipped");
      if (duration && *duration > 0) check(v->end_ms <= *duration, "clipped to the duration");
    }
  }
  const std::vector<Segment> merged = merge_media_segments(first, second, duration);
  for (size_t i = 0; i < merged.size(); ++i) {
    for (size_t j = i + 1; j < merged.size(); ++j) {
      const Segment& a = merged[i];
      const Segment& c = merged[j];
      check(a.start_ms < c.start_ms || (a.start_ms == c.start_ms && a.end_ms <= c.end_ms), "sorted");
      check(a.kind != c.kind || !(a.start_ms < c.end_ms && c.start_ms < a.end_ms), "no overlap of one kind");
    }
  }
}

void ranges(const std::string& rest) {
  Bytes b{reinterpret_cast<const uint8_t*>(rest.data()), rest.size()};
  const uint8_t head = b.take<uint8_t>();
  std::optional<uint64_t> size;
  if (head & 1) size = (head & 2) ? b.take<uint64_t>() : b.take<uint16_t>();
  std::optional<int64_t> duration;
  if (head & 4) duration = (head & 8) ? b.take<int64_t>() : b.take<int32_t>();
  const int64_t span_start = b.take<int32_t>();
  const int64_t span_end = b.take<int32_t>();
  std::vector<ByteRange> cached;
  while (b.n > 0) {
    const uint64_t s = (head & 16) ? b.take<uint64_t>() : b.take<uint16_t>();
    const uint64_t e = (head & 32) ? b.take<uint64_t>() : b.take<uint16_t>();
    cached.emplace_back(s, e);
  }
  const auto out = buffered_time_ranges(size, cached, duration, span_start, span_end);
  for (size_t i = 1; i < out.size(); ++i) {
    check(out[i - 1].start_ms <= out[i].start_ms, "sorted by start");
    check(out[i - 1].end_ms < out[i].start_ms, "merged: a real gap between ranges");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* t : {"Intro", "  OP ", "Opening Credits", "op - song", "Next Episode Preview", "片尾",
                          "credits\tmore", "\xCE\xA3\xFF"})
      seeds.add(0, t);
    seeds.add(1, std::string("\x03\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x21\x01\x00\x50\x00", 19));
    seeds.add(2, std::string("\x05\xE8\x03\x60\xEA\x00\x00\x00\x00\x00\x00\x10\x27\x00\x00\x00\x00\xF4\x01", 19));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velmora::fuzz::Reader readers[] = {titles, segments, ranges};
  velmora::fuzz::runPicked(data, size, readers);
  return 0;
}
