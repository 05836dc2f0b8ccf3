// The external PGS reader and decoder on untrusted bytes. The first byte picks:
//  0 the rest as a .sup file, decoded to its end (the index scanned alongside),
//  1 the same after a seek to the time in the next four bytes (big-endian, ms),
//  2 the rest as one display-set packet validated twice against one epoch.
// Every budget share must stay within the cap and come back once everything is dropped; the
// seek index never holds more than 4096 points.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../src/sup_internal.h"
#include "fuzz_support.h"
#include "span_source.h"
#include "zandrel/media_ffmpeg/sup.h"

extern "C" {
#include <libavutil/log.h>
}

using velmora::fuzz::check;
using namespace zandrel::media;

namespace {
namespace sup_fuzz {

using media_fuzz::SpanSource;

void check_index(const SupSource& s) {
  std::lock_guard lock(s.index->m);
  check(s.index->points.size() <= kSupMaxSeekPoints, "more than 4096 seek points");
  for (size_t i = 1; i < s.index->points.size(); ++i)
    check(s.index->points[i - 1].offset < s.index->points[i].offset, "seek points out of file order");
}

void file(std::string_view bytes, std::optional<int64_t> seek_ms) {
  auto budget = make_pgs_memory_budget();
  {
    auto src = open_sup_source(std::make_shared<SpanSource>(bytes), budget);
    if (!src) return;
    auto d = create_sup_decoder(src.value(), zandrel::CancelToken());
    check(d.ok(), "a first decoder refused");
    std::vector<zandrel::subtitles::SharedOverlay> shown;
    if (seek_ms) (void)seek_sup(*d.value(), *seek_ms);
    for (int i = 0; i < 64; ++i) {
      (void)scan_sup_index_step(*d.value());
      auto e = decode_next_display_set(*d.value());
      check(pgs_budget_in_use(*budget) <= kPgsBudgetBytes, "the budget passed its cap");
      if (!e || !e.value()) break;
      if (const auto& o = e.value()->overlay) {
        for (const auto& r : o->rects)
          check(r.rgba.size() == static_cast<size_t>(r.width) * r.height * 4, "a rectangle of the wrong size");
        shown.push_back(o);
      }
    }
    check_index(src.value());
  }
  check(pgs_budget_in_use(*budget) == 0, "budget bytes outlived their holders");
}

void packet(std::string_view bytes) {
  EpochState epoch;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int round = 0; round < 2; ++round) {
    auto cost = validate_display_set(epoch, data, bytes.size());
    check(epoch.object_count <= 64, "more than 64 objects");
    if (!cost) continue;
    check(cost->transient_bytes >= 4096 && cost->overlay_bytes >= 1024, "a cost below its base");
    check(cost->transient_bytes - 4096 <= 2ull * 4096 * 4096, "an area beyond two full canvases");
    check(cost->object_bytes <= 64ull * (2 * 786432 + 256), "object bytes beyond the epoch's limit");
  }
}

// A small .sup writer for the seeds.
void put16(std::string& s, int v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}
void segment(std::string& out, uint32_t pts, int type, const std::string& body) {
  out += "PG";
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((pts >> shift) & 0xff);
  out += std::string(4, '\0');
  out += static_cast<char>(type);
  put16(out, static_cast<int>(body.size()));
  out += body;
}
std::string display_set(uint32_t pts, int state, bool with_object) {
  std::string pcs, out;
  put16(pcs, 720);
  put16(pcs, 480);
  pcs += std::string("\x10\x00\x01", 3);
  pcs += static_cast<char>(state);
  pcs += std::string("\x00\x00", 2);
  pcs += static_cast<char>(with_object ? 1 : 0);
  if (with_object) pcs += std::string("\x00\x00\x00\x00\x00\x10\x00\x20", 8);
  segment(out, pts, 0x16, pcs);
  segment(out, pts, 0x17, std::string("\x01\x00\x00\x10\x00\x20\x00\x04\x00\x02", 10));
  if (with_object) {
    segment(out, pts, 0x14, std::string("\x00\x00\x01\xeb\x80\x80\xff", 7));
    // 4 x 2 pixels of colour 1: per row a run of 4, then the end of the line.
    const std::string rle("\x00\x84\x01\x00\x00\x00\x84\x01\x00\x00", 10);
    std::string ods("\x00\x00\x00\xc0", 4);
    ods += static_cast<char>(0);
    put16(ods, static_cast<int>(rle.size()) + 4);
    ods += std::string("\x00\x04\x00\x02", 4) + rle;
    segment(out, pts, 0x15, ods);
  }
  segment(out, pts, 0x80, "");
  return out;
}

}  // namespace sup_fuzz
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    using namespace sup_fuzz;
    const std::string shown = display_set(45000, 0x80, true) + display_set(90000, 0x00, false) +
                              display_set(180000, 0x40, true) + display_set(270000, 0x00, false);
    seeds.add(0, shown);
    seeds.add(0, display_set(4294967040u, 0x80, true) + display_set(256, 0x00, false));
    seeds.add(1, std::string("\x00\x00\x07\xd0", 4) + shown);
    seeds.add(1, std::string("\xff\xff\xff\xff", 4) + shown);
    // The packet of the first display set: each segment without magic, PTS and DTS.
    std::string packet;
    const std::string file = display_set(0, 0x80, true);
    for (size_t at = 0; at + 13 <= file.size();) {
      const size_t size = (static_cast<uint8_t>(file[at + 11]) << 8) | static_cast<uint8_t>(file[at + 12]);
      packet += file.substr(at + 10, 3 + size);
      at += 13 + size;
    }
    seeds.add(2, packet);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      sup_fuzz::file(rest, std::nullopt);
      break;
    case 1: {
      if (rest.size() < 4) return 0;
      const auto* t = reinterpret_cast<const uint8_t*>(rest.data());
      const int64_t ms = static_cast<int32_t>((uint32_t{t[0]} << 24) | (uint32_t{t[1]} << 16) | (t[2] << 8) | t[3]);
      sup_fuzz::file(rest.substr(4), ms);
      break;
    }
    default:
      sup_fuzz::packet(rest);
      break;
  }
  return 0;
}
