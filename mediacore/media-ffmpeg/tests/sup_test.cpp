// External PGS (.sup) files read by our own reader: files written by the fixture writer and
// broken by byte edits, the shared 16 MiB budget, the lazily built seek index and seeking,
// and the overlays compared with FFmpeg's own "sup" demuxer feeding its PGS decoder.
#include "zandrel/media_ffmpeg/sup.h"

#include <functional>
#include <gtest/gtest.h>
#include <type_traits>

#include "../src/sup_internal.h"
#include "media_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace zandrel;
using namespace zandrel::media;
using namespace media_test;
using namespace media_test::pgs;

namespace {
namespace sup_test {

const std::string kInvalid = "FFmpeg decode failed: invalid external PGS subtitle: ";
const std::string kBudgetText = "FFmpeg allocation failed: external PGS 16 MiB budget";

std::shared_ptr<MemorySource> memory(std::string bytes, bool size_known = true) {
  auto s = std::make_shared<MemorySource>(std::move(bytes));
  s->size_known = size_known;
  return s;
}

struct Rig {
  std::shared_ptr<MemorySource> source;
  std::shared_ptr<PgsMemoryBudget> budget = make_pgs_memory_budget();
  std::optional<SupSource> sup;
  SupDecoderPtr decoder;
};

Rig open_rig(std::string bytes, bool size_known = true, CancelToken token = {}) {
  Rig r;
  r.source = memory(std::move(bytes), size_known);
  auto opened = open_sup_source(r.source, r.budget);
  if (!opened.ok()) fixture_failed("cannot open the .sup: " + decode_error_text(opened.error()));
  r.sup = opened.value();
  auto d = create_sup_decoder(*r.sup, std::move(token));
  if (!d.ok()) fixture_failed("cannot make the .sup decoder: " + decode_error_text(d.error()));
  r.decoder = std::move(d.value());
  return r;
}

struct Drained {
  std::vector<subtitle_event::Bitmap> events;
  std::optional<std::string> error;
};

Drained drain(SupDecoder& d) {
  Drained out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto e = decode_next_display_set(d);
    if (!e.ok()) {
      out.error = decode_error_text(e.error());
      return out;
    }
    if (!e.value()) return out;
    out.events.push_back(std::move(*e.value()));
  }
  ADD_FAILURE() << "no end";
  return out;
}

// One object shown at 500 ms, cleared at 1500 ms; its first PCS's payload starts at byte 13.
std::string base_file() { return pgs_sup(10, 900, 100, 20, 500, 1500); }

std::string edited(std::string s, size_t at, const std::string& bytes) { return s.replace(at, bytes.size(), bytes); }

std::string one_set(int64_t ms, const std::vector<std::pair<int, std::string>>& segments, int state = kEpochStart,
                    const std::vector<Composed>& objects = {}) {
  std::string s;
  segment(s, ms, kPcs, pcs(1920, 1080, 0, state, 0, objects));
  for (const auto& [type, body] : segments) segment(s, ms, type, body);
  segment(s, ms, kEnd, "");
  return s;
}

// An empty display set whose packet (type, size and payload of each segment) is `packet_bytes`.
std::string packet_of_size(size_t packet_bytes) {
  std::vector<std::pair<int, std::string>> fillers;
  size_t left = packet_bytes - (3 + 11) - 3;
  while (left > 0) {
    size_t seg = std::min<size_t>(left, 3 + 65535);
    if (left - seg > 0 && left - seg < 4) seg -= 4;
    fillers.emplace_back(kWds, std::string(seg - 3, '\x01'));
    left -= seg;
  }
  return one_set(0, fillers);
}

// 100 x 166 pixels: 996 bytes of run-length data, declared as 1000 with width and height.
const std::string& split_rle() {
  static const std::string rle = solid_rle(100, 166);
  return rle;
}
std::string split_object(const std::string& continuation) {
  return one_set(0,
                 {{kPds, pds(0)},
                  {kOds, ods_first(0, 100, 166, split_rle().substr(0, 500), 1000, false)},
                  {kOds, ods_more(0, continuation, true)}},
                 kEpochStart, {{0, 0, 0}});
}

std::string palettes(std::vector<int> ids) {
  std::vector<std::pair<int, std::string>> segs;
  for (int id : ids) segs.emplace_back(kPds, pds(id));
  return one_set(0, segs);
}

std::string many_objects(int n) {
  std::vector<std::pair<int, std::string>> segs;
  for (int id = 0; id < n; ++id) segs.emplace_back(kOds, ods(id, 1, 1, solid_rle(1, 1)));
  return one_set(0, segs);
}

std::string pcs_then(const std::string& pcs_body, const std::string& rest) {
  std::string s;
  segment(s, 0, kPcs, pcs_body);
  return s + rest;
}

std::string short_pcs_file() {
  std::string s = pcs_then("abcde", "");
  segment(s, 0, kEnd, "");
  return s;
}

// The first END of `file` declaring one byte of payload (the next segment's first byte).
std::string first_end_of_size_one(std::string file) {
  const size_t at = file.find(std::string("\0\0\0\0\x80\0\0", 7));
  return edited(std::move(file), at + 6, "\x01");
}

TEST(SupReaderTest, BrokenFilesFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t events_before;
    std::optional<std::string> reason;  // none: read to the end
    bool size_known = true;
  };
  std::string end_only, two_pcs, no_end, header_only, cut_header = base_file() + std::string("PG\0\0\0", 5);
  segment(end_only, 0, kEnd, "");
  segment(two_pcs, 0, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
  segment(two_pcs, 0, kPcs, pcs(1920, 1080, 1, kEpochStart, 0, {}));
  segment(no_end, 0, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
  segment(no_end, 0, kWds, wds(0, 0, 1, 1));
  header_only = one_set(0, {}).substr(0, 13);  // a PCS header promising 11 bytes that never come
  std::string back_one;
  segment_at(back_one, 90000, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
  segment_at(back_one, 90000, kEnd, "");
  segment_at(back_one, 89999, kPcs, pcs(1920, 1080, 1, kEpochStart, 0, {}));
  segment_at(back_one, 89999, kEnd, "");
  // Forward steps of 2^31 - 1 ticks (about 6 h 38 min) pass; 2^31 reads as a step back.
  auto sets_at = [](std::initializer_list<uint32_t> ticks) {
    std::string s;
    for (uint32_t pts : ticks) {
      segment_at(s, pts, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
      segment_at(s, pts, kEnd, "");
    }
    return s;
  };
  std::string stale_object = base_file() + one_set(2000, {{kPds, pds(0)}}, kEpochStart, {{0, 10, 10}});
  std::string unknown_type = one_set(0, {{0x42, "x"}});
  std::string three = one_set(0, {}, kEpochStart, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  std::string long_pcs = pcs_then(pcs(1920, 1080, 0, kEpochStart, 0, {{0, 0, 0}}) + "x", "");
  segment(long_pcs, 0, kEnd, "");
  std::string cut_object = pcs(1920, 1080, 0, kEpochStart, 0, {{0, 0, 0}});
  std::string short_object = pcs_then(cut_object.substr(0, 15), "");
  segment(short_object, 0, kEnd, "");

  const std::vector<Case> cases = {
      {"empty source of unknown size", "", 0, "empty file", false},
      {"not a segment", edited(base_file(), 0, "XG"), 0, "expected PG segment magic"},
      {"starts with END", end_only, 0, "expected PCS"},
      {"second segment a PCS", two_pcs, 0, "unexpected PCS before END"},
      {"file ends inside a display set", no_end, 0, "missing END"},
      {"file ends inside a header", cut_header, 2, "truncated segment"},
      {"payload beyond the known size", header_only, 0, "truncated segment payload"},
      {"payload beyond an unknown size", header_only, 0, "truncated segment payload", false},
      {"one tick back", back_one, 1, "nonmonotonic PCS timestamp"},
      {"largest step forward", sets_at({5, 2147483652u, 3}), 3, std::nullopt},
      {"half the clock forward", sets_at({5, 2147483653u}), 1, "nonmonotonic PCS timestamp"},
      {"packet of 1048576 bytes", packet_of_size(1048576), 1, std::nullopt},
      {"packet of 1048577 bytes", packet_of_size(1048577), 0, "Display Set exceeds packet budget"},
      {"width 4097", edited(base_file(), 13, "\x10\x01"), 0, "unsupported canvas dimensions"},
      {"height 0", edited(base_file(), 15, std::string("\0\0", 2)), 0, "unsupported canvas dimensions"},
      {"eight palettes and a repeat", palettes({0, 1, 2, 3, 4, 5, 6, 7, 0}), 1, std::nullopt},
      {"ninth palette", palettes({0, 1, 2, 3, 4, 5, 6, 7, 8}), 0, "too many palettes in epoch"},
      {"continuation of 496 completes", split_object(split_rle().substr(500)), 1, std::nullopt},
      {"continuation of 497", split_object(split_rle().substr(500) + '\0'), 0, "oversize ODS continuation"},
      {"continuation first", one_set(0, {{kOds, ods_more(3, "ab", true)}}), 0,
       "ODS continuation has no initial segment"},
      {"object of 786432 bytes", one_set(0, {{kOds, ods_first(0, 10, 10, "a", 786436)}}), 1, std::nullopt},
      {"object of 786433 bytes", one_set(0, {{kOds, ods_first(0, 10, 10, "a", 786437)}}), 0,
       "unsupported ODS allocation"},
      {"payload over its length", one_set(0, {{kOds, ods_first(0, 10, 10, "abc", 6)}}), 0, "oversize ODS payload"},
      {"object wider than the canvas", one_set(0, {{kOds, ods(0, 1921, 1, solid_rle(1, 1))}}), 0, "ODS outside canvas"},
      {"initial ODS without size", one_set(0, {{kOds, std::string(11, '\x80')}}), 0, "short initial ODS"},
      {"ODS of 4 bytes", one_set(0, {{kOds, "abcd"}}), 0, "short ODS"},
      {"64 objects", many_objects(64), 1, std::nullopt},
      {"65 objects", many_objects(65), 0, "too many objects in epoch"},
      {"palette of 3 bytes", one_set(0, {{kPds, "abc"}}), 0, "malformed palette"},
      {"END of size 1", first_end_of_size_one(base_file()), 0, "invalid Display Set segment"},
      {"WDS of size 0", one_set(0, {{kWds, ""}}), 0, "invalid Display Set segment"},
      {"unknown segment type", unknown_type, 0, "invalid Display Set segment"},
      {"three composition objects", three, 0, "too many composition objects"},
      {"composition object cut short", short_object, 0, "short composition object"},
      {"composition object with a spare byte", long_pcs, 0, "invalid composition object length"},
      {"PCS of 5 bytes", short_pcs_file(), 0, "short PCS"},
      {"object without palette", one_set(0, {{kOds, ods(0, 4, 4, solid_rle(4, 4))}}, kEpochStart, {{0, 0, 0}}), 0,
       "missing palette"},
      {"object of an earlier epoch", stale_object, 2, "missing or incomplete object"},
      {"object never completed", split_object(split_rle().substr(500, 100)), 0, "missing or incomplete object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r = open_rig(c.bytes, c.size_known);
    ASSERT_TRUE(r.decoder);
    const Drained d = drain(*r.decoder);
    EXPECT_EQ(d.events.size(), c.events_before);
    if (!c.reason) {
      EXPECT_EQ(d.error, std::nullopt);
      continue;
    }
    EXPECT_EQ(d.error, kInvalid + *c.reason);
    // A display set that was read but does not validate stays pending: it fails again.
    if (r.decoder->reading.pending) {
      auto again = decode_next_display_set(*r.decoder);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(decode_error_text(again.error()), kInvalid + *c.reason);
    }
  }
}

TEST(SupReaderTest, TimestampsUnwrapForwardAcrossTheWrap) {
  std::string s;
  for (uint32_t pts : {4294967040u, 256u, 256u}) {
    segment_at(s, pts, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
    segment_at(s, pts, kEnd, "");
  }
  Rig r = open_rig(s);
  ASSERT_TRUE(r.decoder);
  std::vector<int64_t> times;
  for (;;) {
    auto peek = peek_display_set(*r.decoder);
    ASSERT_TRUE(peek.ok()) << decode_error_text(peek.error());
    if (!peek.value()) break;
    auto again = peek_display_set(*r.decoder);
    ASSERT_TRUE(again.ok() && again.value() == peek.value()) << "a peek leaves the display set pending";
    auto e = decode_next_display_set(*r.decoder);
    ASSERT_TRUE(e.ok() && e.value());
    EXPECT_EQ(e.value()->start_ms, *peek.value());
    EXPECT_FALSE(e.value()->overlay);
    times.push_back(*peek.value());
  }
  // 4294967040 + 512 ticks, then an equal PTS.
  EXPECT_EQ(times, (std::vector<int64_t>{4294967040 / 90, 4294967552 / 90, 4294967552 / 90}));
}

TEST(SupReaderTest, OpeningAndSourceFailures) {
  auto refused = [](std::shared_ptr<MemorySource> s) {
    auto r = open_sup_source(s, make_pgs_memory_budget());
    return r.ok() ? std::string("opened") : decode_error_text(r.error());
  };
  auto unseekable = memory(base_file());
  unseekable->seekable = false;
  EXPECT_EQ(refused(unseekable), kInvalid + "requires a nonempty seekable source");
  EXPECT_EQ(refused(memory("")), kInvalid + "requires a nonempty seekable source");
  EXPECT_EQ(refused(memory("", false)), "opened") << "an unknown size is accepted";

  struct Case {
    const char* name;
    std::function<void(Rig&, CancelToken&)> before;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cancelled before reading", [](Rig&, CancelToken& t) { t.cancel(); },
       "byte source failed: source read cancelled"},
      {"the source fails", [](Rig& r, CancelToken&) { r.source->fail_text = "disk removed"; },
       "byte source failed: disk removed"},
      {"cancelled after a display set",
       [](Rig& r, CancelToken& t) {
         ASSERT_TRUE(decode_next_display_set(*r.decoder).ok());
         // The second display set lies in the window already read: the token still stops it.
         t.cancel();
       },
       "byte source failed: source read cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken token;
    Rig r = open_rig(base_file(), true, token);
    ASSERT_TRUE(r.decoder);
    c.before(r, token);
    auto e = decode_next_display_set(*r.decoder);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(decode_error_text(e.error()), c.text);
  }
}

// FFmpeg's own path for the same file: its "sup" demuxer hands each segment to its decoder.
struct Reference {
  int64_t start_ms;
  std::vector<subtitles::OverlayRect> rects;
};
std::vector<Reference> ffmpeg_reference(const fs::path& file) {
  std::vector<Reference> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), av_find_input_format("sup"), nullptr) < 0) {
    ADD_FAILURE() << "the sup demuxer refused the file";
    return out;
  }
  const AVStream* st = fmt->streams[0];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  EXPECT_GE(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(fmt, p) >= 0) {
    AVSubtitle sub{};
    int got = 0;
    EXPECT_GE(avcodec_decode_subtitle2(ctx, &sub, &got, p), 0);
    if (got) {
      Reference r{av_rescale_q(p->pts, st->time_base, {1, 1000}) + sub.start_display_time, {}};
      for (unsigned i = 0; i < sub.num_rects; ++i)
        if (auto rect = bitmap_rect_to_rgba(sub.rects[i])) r.rects.push_back(std::move(*rect));
      out.push_back(std::move(r));
      avsubtitle_free(&sub);
    }
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

TEST(SupDecodeTest, OverlaysEqualFfmpegsOwnDemuxerAndDecoder) {
  std::string s;
  // An object in two fragments; then shown elsewhere by a normal display set that only refers to
  // it; cleared; a new epoch with two objects, one cropped, on a second palette; cleared.
  s += split_object(split_rle().substr(500));
  segment(s, 1000, kPcs, pcs(1920, 1080, 1, kNormal, 0, {{0, 400, 300}}));
  segment(s, 1000, kEnd, "");
  empty_set(s, 2500, 2);
  const std::string a = solid_rle(64, 10), b = solid_rle(32, 16);
  std::string second_palette;
  u8(second_palette, 1);
  u8(second_palette, 0);
  for (int v : {1, 81, 90, 240, 200}) u8(second_palette, v);  // translucent red
  segment(s, 4000, kPcs, pcs(1920, 1080, 3, kEpochStart, 1, {{1, 100, 100}, {2, 300, 500, true}}));
  segment(s, 4000, kWds, wds(100, 100, 400, 500));
  segment(s, 4000, kPds, second_palette);
  segment(s, 4000, kOds, ods(1, 64, 10, a));
  segment(s, 4000, kOds, ods(2, 32, 16, b));
  segment(s, 4000, kEnd, "");
  empty_set(s, 5000, 4);

  testing_support::TempDir dir;
  write_file(dir / "subs.sup", s);
  const auto reference = ffmpeg_reference(dir / "subs.sup");
  auto budget = make_pgs_memory_budget();
  auto src = open_sup_source(local_source(dir / "subs.sup"), budget);
  ASSERT_TRUE(src.ok());
  auto d = create_sup_decoder(src.value(), CancelToken());
  ASSERT_TRUE(d.ok());
  const Drained ours = drain(*d.value());
  ASSERT_EQ(ours.error, std::nullopt);
  ASSERT_EQ(ours.events.size(), 5u);
  ASSERT_EQ(reference.size(), ours.events.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours.events[i].start_ms, reference[i].start_ms);
    EXPECT_EQ(static_cast<bool>(ours.events[i].overlay), !reference[i].rects.empty());
    if (!ours.events[i].overlay) continue;
    EXPECT_EQ(ours.events[i].overlay->rects, reference[i].rects);
    EXPECT_EQ(ours.events[i].overlay->canvas_width, 1920);
  }
  ASSERT_EQ(reference[0].rects.size(), 1u);
  EXPECT_EQ(reference[1].rects.at(0).x, 400) << "the normal display set moved the earlier object";
  EXPECT_EQ(reference[3].rects.size(), 2u);
}

TEST(SupDecodeTest, ValidationWorksOnTheCopyItIsGiven) {
  // An ODS declaring 1000 bytes and carrying 500 leaves 496, which a later display set of the
  // epoch completes and shows.
  const std::string first =
      one_set(0, {{kPds, pds(0)}, {kOds, ods_first(0, 100, 166, split_rle().substr(0, 500), 1000, false)}});
  const std::string rest = one_set(100, {{kOds, ods_more(0, split_rle().substr(500), true)}}, kNormal, {{0, 0, 0}});
  auto packet_of = [](const std::string& file) {
    Rig r = open_rig(file);
    EXPECT_TRUE(peek_display_set(*r.decoder).ok());
    return r.decoder->reading.packet;
  };
  EpochState whole;
  auto half = packet_of(first);
  ASSERT_TRUE(validate_display_set(whole, half.data(), half.size()).ok());
  EXPECT_EQ(whole.object_count, 1u);
  EXPECT_EQ(whole.objects[0].remaining, 496u);
  auto full = packet_of(rest);
  auto cost = validate_display_set(whole, full.data(), full.size());
  ASSERT_TRUE(cost.ok()) << decode_error_text(cost.error());
  EXPECT_EQ(whole.objects[0].remaining, 0u);
  EXPECT_EQ(cost.value(), (DisplaySetCost{100 * 166 + 4096, 100 * 166 * 4 + 1024, 2 * 996 + 256}));
  auto empty = packet_of(one_set(0, {}));
  EXPECT_EQ(validate_display_set(whole, empty.data(), empty.size()).value(), (DisplaySetCost{4096, 1024, 0}))
      << "an epoch start forgets the objects";

  // A rejected display set leaves the decoder's epoch as the last decoded one made it.
  Rig r = open_rig(base_file() + edited(one_set(2000, {}, kNormal), 13, "\x10\x01"));
  ASSERT_TRUE(decode_next_display_set(*r.decoder).ok());
  ASSERT_TRUE(decode_next_display_set(*r.decoder).ok());
  auto bad = decode_next_display_set(*r.decoder);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(decode_error_text(bad.error()), kInvalid + "unsupported canvas dimensions");
  EXPECT_EQ(r.decoder->epoch.canvas_width, 1920u);
  EXPECT_EQ(r.decoder->epoch.object_count, 1u);
  EpochState copy = r.decoder->epoch;
  EXPECT_FALSE(validate_display_set(copy, r.decoder->reading.packet.data(), r.decoder->reading.packet.size()).ok());
  EXPECT_EQ(copy.canvas_width, 4097u) << "the copy keeps the canvas it was given";
}

TEST(SupBudgetTest, ReservationsResizeAttachAndRelease) {
  static_assert(!std::is_copy_constructible_v<BudgetReservation>);
  static_assert(std::is_nothrow_move_constructible_v<BudgetReservation>);
  auto budget = make_pgs_memory_budget();
  {
    auto all = budget_reserve(budget, kPgsBudgetBytes - 1);
    ASSERT_TRUE(all.ok());
    auto over = budget_reserve(budget, 2);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(decode_error_text(over.error()), kBudgetText);
    EXPECT_TRUE(is_pgs_budget_error(over.error()));
    auto last = budget_reserve(budget, 1);
    ASSERT_TRUE(last.ok()) << "16777216 bytes in all fit";
    EXPECT_FALSE(budget_resize(last.value(), 2).ok());
    EXPECT_EQ(last->bytes(), 1u) << "a failed growth leaves the reservation";
    ASSERT_TRUE(budget_resize(all.value(), 100).ok());
    EXPECT_EQ(pgs_budget_in_use(*budget), 101u);
    BudgetReservation moved = std::move(all.value());
    EXPECT_EQ(pgs_budget_in_use(*budget), 101u) << "a moved-from reservation gives nothing back";
    EXPECT_FALSE(budget_reserve(budget, UINT64_MAX).ok()) << "sums saturate";
  }
  EXPECT_EQ(pgs_budget_in_use(*budget), 0u);

  auto overlay = std::make_shared<const subtitles::SubtitleOverlay>();
  subtitles::SharedOverlay second_holder = overlay;
  auto share = budget_reserve(budget, 9000);
  ASSERT_TRUE(share.ok());
  budget_attach(std::move(share.value()), overlay);
  EXPECT_EQ(pgs_budget_in_use(*budget), 9000u);
  overlay.reset();
  EXPECT_EQ(pgs_budget_in_use(*budget), 9000u) << "still held";
  EXPECT_FALSE(budget_reserve(budget, kPgsBudgetBytes - 8999).ok());
  second_holder.reset();
  EXPECT_TRUE(budget_reserve(budget, kPgsBudgetBytes).ok()) << "the last holder's release frees the share";
}

TEST(SupBudgetTest, TheFourthDecoderOnOneBudgetIsRefused) {
  Rig r = open_rig(base_file());
  ASSERT_TRUE(r.decoder);
  auto second = create_sup_decoder(*r.sup, CancelToken());
  auto third = create_sup_decoder(*r.sup, CancelToken());
  ASSERT_TRUE(second.ok() && third.ok());
  const uint64_t before = pgs_budget_in_use(*r.budget);
  EXPECT_EQ(before, kSupIndexBytes + 3 * (kSupWorkingBytes + kSupStateBaseBytes));
  auto fourth = create_sup_decoder(*r.sup, CancelToken());
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(decode_error_text(fourth.error()), kBudgetText);
  EXPECT_EQ(pgs_budget_in_use(*r.budget), before) << "a failed creation keeps nothing";
  third.value().reset();
  EXPECT_TRUE(create_sup_decoder(*r.sup, CancelToken()).ok());
}

TEST(SupBudgetTest, OverlaysKeepTheirShareBeyondTheDecoder) {
  Rig r = open_rig(base_file());
  ASSERT_TRUE(r.decoder);
  const uint64_t fixed = kSupIndexBytes + kSupWorkingBytes;
  auto shown = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(shown.ok() && shown.value() && shown.value()->overlay);
  const uint64_t object = 2 * (20 * 6) + 256, overlay = 100 * 20 * 4 + 1024;
  EXPECT_EQ(pgs_budget_in_use(*r.budget), fixed + object + kSupStateBaseBytes + overlay);
  auto cleared = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(cleared.ok() && cleared.value());
  EXPECT_FALSE(cleared.value()->overlay);
  EXPECT_EQ(pgs_budget_in_use(*r.budget), fixed + object + kSupStateBaseBytes + overlay)
      << "an event without overlay gives its 1024 bytes back at once";
  // Teardown with a display set pending and an overlay still shown elsewhere.
  ASSERT_TRUE(seek_sup(*r.decoder, 0).ok());
  ASSERT_TRUE(peek_display_set(*r.decoder).ok());
  r.decoder.reset();
  r.sup.reset();
  EXPECT_EQ(pgs_budget_in_use(*r.budget), overlay);
  shown.value()->overlay.reset();
  EXPECT_EQ(pgs_budget_in_use(*r.budget), 0u);
}

// The decoder keeps memory for the objects of the current epoch only: an epoch start that
// defines nothing gives the earlier object's share back.
TEST(SupBudgetTest, ObjectMemoryFollowsTheEpoch) {
  std::string s;
  shown_set(s, 0, 0, 0, 0, 1000, 500);
  empty_set(s, 1000, 1, kEpochStart);
  Rig r = open_rig(s);
  ASSERT_TRUE(r.decoder);
  const uint64_t fixed = kSupIndexBytes + kSupWorkingBytes + kSupStateBaseBytes;
  auto shown = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(shown.ok() && shown.value() && shown.value()->overlay);
  shown.value()->overlay.reset();
  const uint64_t object = 2 * (500 * solid_rle(1000, 1).size()) + 256;
  EXPECT_EQ(pgs_budget_in_use(*r.budget), fixed + object);
  auto cleared = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(cleared.ok() && cleared.value());
  EXPECT_EQ(pgs_budget_in_use(*r.budget), fixed);
}

// Run-length data that the epoch model accepts (its length matches what it declares) but that
// paints fewer rows than the object has fails the display set in FFmpeg's decoder instead of
// showing a damaged picture; the display set stays pending.
TEST(SupDecodeTest, DamagedRunLengthDataFailsTheDisplaySet) {
  std::string s;
  segment(s, 0, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {{0, 0, 0}}));
  segment(s, 0, kPds, pds(0));
  segment(s, 0, kOds, ods(0, 100, 20, solid_rle(100, 10)));
  segment(s, 0, kEnd, "");
  Rig r = open_rig(s);
  ASSERT_TRUE(r.decoder);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto e = decode_next_display_set(*r.decoder);
    ASSERT_FALSE(e.ok()) << "a damaged picture was shown";
    EXPECT_EQ(decode_error_text(e.error()).rfind("FFmpeg decode failed: ", 0), 0u) << decode_error_text(e.error());
    // Only the object's state share, grown before decoding, stays reserved.
    EXPECT_EQ(pgs_budget_in_use(*r.budget),
              kSupIndexBytes + kSupWorkingBytes + kSupStateBaseBytes + 2 * solid_rle(100, 10).size() + 256);
  }
}

// Seek points at 0 (epoch start) and 2000 (acquisition point); 1000 and 3000 are normal; the
// epoch start at 4000 composes an object it never defines; 5000 is normal.
std::string seek_file() {
  std::string s;
  shown_set(s, 0, 0, 10, 10, 8, 4);
  segment(s, 1000, kPcs, pcs(1920, 1080, 1, kNormal, 0, {{0, 20, 20}}));
  segment(s, 1000, kEnd, "");
  shown_set(s, 2000, 2, 30, 30, 8, 4, kAcquisition);
  empty_set(s, 3000, 3);
  s += one_set(4000, {{kPds, pds(0)}}, kEpochStart, {{7, 0, 0}});
  empty_set(s, 5000, 5);
  return s;
}

TEST(SupSeekTest, SeeksStartAtTheLastUsableSeekPoint) {
  struct Case {
    int64_t target_ms;
    int64_t first_ms;
  };
  Rig r = open_rig(seek_file());
  ASSERT_TRUE(r.decoder);
  for (auto c : {Case{4500, 2000}, Case{-5, 0}, Case{0, 0}, Case{1999, 0}, Case{2000, 2000}, Case{3500, 2000},
                 Case{99999, 2000}, Case{500, 0}}) {
    SCOPED_TRACE(c.target_ms);
    ASSERT_TRUE(seek_sup(*r.decoder, c.target_ms).ok());
    EXPECT_EQ(r.decoder->epoch.object_count, 0u);
    auto e = decode_next_display_set(*r.decoder);
    ASSERT_TRUE(e.ok() && e.value()) << (e.ok() ? "end" : decode_error_text(e.error()));
    EXPECT_EQ(e.value()->start_ms, c.first_ms);
    EXPECT_TRUE(e.value()->overlay);
  }
  ASSERT_TRUE(seek_sup(*r.decoder, 4500).ok());
  const Drained rest = drain(*r.decoder);
  EXPECT_EQ(rest.events.size(), 2u) << "2000 and 3000";
  EXPECT_EQ(rest.error, kInvalid + "missing or incomplete object");
  std::lock_guard lock(r.sup->index->m);
  EXPECT_EQ(r.sup->index->points.size(), 3u);
}

TEST(SupSeekTest, SeekingScansOnlyAsFarAsTheTarget) {
  std::string s;
  for (int i = 0; i < 1500; ++i) s += one_set(i * 1000, {{kWds, std::string(1100, '\x01')}});
  ASSERT_GT(s.size(), 3 * kSupWindowBytes);
  Rig r = open_rig(s);
  ASSERT_TRUE(r.decoder);
  ASSERT_TRUE(seek_sup(*r.decoder, 10000).ok());
  {
    std::lock_guard lock(r.sup->index->m);
    EXPECT_FALSE(r.sup->index->complete);
    EXPECT_LE(r.sup->index->scan_offset, kSupWindowBytes + 13 + 65535);
  }
  EXPECT_LE(r.source->high_water.load(), 2 * kSupWindowBytes);
  auto e = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(e.ok() && e.value());
  EXPECT_EQ(e.value()->start_ms, 10000);
  ASSERT_TRUE(seek_sup(*r.decoder, INT64_MAX).ok());
  auto last = decode_next_display_set(*r.decoder);
  ASSERT_TRUE(last.ok() && last.value());
  EXPECT_EQ(last.value()->start_ms, 1499000);
  std::lock_guard lock(r.sup->index->m);
  EXPECT_TRUE(r.sup->index->complete);
  EXPECT_EQ(r.sup->index->points.size(), 1500u);
  EXPECT_EQ(r.sup->index->last_end_ms, 1499000);
}

TEST(SupIndexTest, SeekPointsThinWhenTheListIsFull) {
  struct Case {
    int count;
    int64_t last_ms;  // of the final seek point; the others lie `step_ms` apart from 0
    size_t points;
    int64_t spacing_ms;
    int64_t step_ms = 1000;
  };
  // Points already 2000 ms apart survive the thinning whole: the last one goes to make room.
  for (auto c : {Case{4096, 4095000, 4096, 0}, Case{4097, 4096000, 2049, 2000}, Case{4097, 4095500, 2048, 2000},
                 Case{9000, 8999000, 0, 4000}, Case{4097, 8192000, 4096, 2000, 2000}}) {
    SCOPED_TRACE(testing::Message() << c.count << " points, the last at " << c.last_ms);
    std::string s;
    for (int i = 0; i < c.count; ++i) {
      const int64_t ms = i + 1 == c.count ? c.last_ms : i * c.step_ms;
      segment(s, ms, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
      segment(s, ms, kEnd, "");
    }
    Rig r = open_rig(s);
    ASSERT_TRUE(r.decoder);
    for (int guard = 0; guard < 100; ++guard) {
      auto more = scan_sup_index_step(*r.decoder);
      ASSERT_TRUE(more.ok()) << decode_error_text(more.error());
      if (!more.value()) break;
    }
    const SupIndex& index = *r.sup->index;
    EXPECT_TRUE(index.complete);
    EXPECT_EQ(index.min_spacing_ms, c.spacing_ms);
    EXPECT_LE(index.points.size(), kSupMaxSeekPoints);
    EXPECT_EQ(index.points.capacity(), kSupMaxSeekPoints);
    if (c.points) {
      EXPECT_EQ(index.points.size(), c.points);
    }
    EXPECT_EQ(index.points.front().pts, 0u);
    for (size_t i = 1; i < index.points.size(); ++i)
      ASSERT_GE((index.points[i].pts - index.points[i - 1].pts) / 90, static_cast<uint64_t>(c.spacing_ms)) << i;
    if (c.step_ms != 1000) {
      EXPECT_EQ(index.points[4094].pts / 90, 8188000u);
      EXPECT_EQ(index.points.back().pts / 90, static_cast<uint64_t>(c.last_ms));
    }
  }
}

TEST(SupIndexTest, OneStepScansTheHeadersOfOneWindow) {
  // A display set whose END header starts at 524287, the last byte of the first window.
  std::vector<std::pair<int, std::string>> fillers(7, {kWds, std::string(65535, '\x01')});
  const size_t last = 524287 - 24 - 7 * 65548 - 13;
  fillers.emplace_back(kWds, std::string(last, '\x01'));
  std::string s;
  segment(s, 0, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
  for (const auto& [type, body] : fillers) segment(s, 0, type, body);
  ASSERT_EQ(s.size(), 524287u);
  segment(s, 0, kEnd, "");
  s += one_set(1000, {{kWds, "x"}});
  Rig r = open_rig(s);
  ASSERT_TRUE(r.decoder);
  SupIndex& index = *r.sup->index;
  auto first = scan_sup_index_step(*r.decoder);
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_EQ(index.scan_offset, 524287u + 13);
  EXPECT_EQ(index.points.size(), 1u) << "the END at 524287 closed the first display set";
  EXPECT_EQ(index.last_end_ms, 0);
  auto second = scan_sup_index_step(*r.decoder);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  EXPECT_TRUE(index.complete);
  EXPECT_EQ(index.points.size(), 2u);

  // The scan finds what the display-set reader does not look at.
  std::string open_at_end;
  segment(open_at_end, 0, kPcs, pcs(1920, 1080, 0, kEpochStart, 0, {}));
  std::string lone_end;
  segment(lone_end, 0, kEnd, "");
  for (auto [bytes, reason] : {std::pair{open_at_end, "missing END"}, std::pair{short_pcs_file(), "malformed PCS"},
                               std::pair{lone_end, "empty display set"}}) {
    Rig broken = open_rig(bytes);
    ASSERT_TRUE(broken.decoder);
    auto step = scan_sup_index_step(*broken.decoder);
    ASSERT_FALSE(step.ok()) << reason;
    EXPECT_EQ(decode_error_text(step.error()), kInvalid + reason);
  }
}

}  // namespace sup_test
}  // namespace
