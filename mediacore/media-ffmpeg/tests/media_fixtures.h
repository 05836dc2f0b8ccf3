#pragma once
// Media fixtures made by the ffmpeg program at test time, byte sources for the tests (a source
// over memory that counts, fails, stalls or hands out related resources) and a .sup writer.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "zandrel/source/byte_source.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/source/locator.h"

namespace media_test {

namespace fs = std::filesystem;

// A fixture that cannot be had ends its test at once, with what failed: the helpers return
// their fixture, so they cannot ASSERT, and GoogleTest reports the exception as the failure.
struct FixtureFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fixture_failed(const std::string& what) { throw FixtureFailure(what); }

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Runs a program to its end; its standard output is the result.
inline std::string run_tool(std::vector<std::string> argv) {
  testing_support::ChildProcess::Options o;
  o.pipeStdin = false;
  o.captureStderr = true;
  testing_support::ChildProcess p(argv, o);
  std::string out = p.readAll(std::chrono::seconds(120));
  auto rc = p.wait(std::chrono::seconds(120));
  if (rc != 0)
    fixture_failed(argv[0] + " " + argv.back() + (rc ? " exited with " + std::to_string(*rc) : " did not end") + ": " +
                   p.stderrText());
  return out;
}

inline std::string ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// A source over bytes in memory.
class MemorySource final : public zandrel::ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}

  zandrel::SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    return read_at_with_token(offset, dst, len, token);
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                   const zandrel::CancelToken& t) override {
    ++reads;
    last_len = len;
    if (t.is_cancelled()) return zandrel::SourceError::cancelled();
    if (fail_text) return zandrel::SourceError::text(*fail_text);
    if (fail_after && offset >= *fail_after) {
      return zandrel::SourceError::text("connection reset by the test");
    }
    if (len == 0 || offset >= data_.size()) return size_t{0};
    size_t n = std::min<size_t>(len, data_.size() - offset);
    if (max_read) n = std::min(n, max_read);
    if (fail_after) n = std::min<size_t>(n, *fail_after - offset);
    std::memcpy(dst, data_.data() + offset, n);
    bytes_read += n;
    high_water = std::max<uint64_t>(high_water.load(), offset + n);
    return n;
  }
  zandrel::SourceResult<zandrel::SharedSource> open_related(const std::string& url,
                                                            const zandrel::CancelToken& t) override {
    opened.push_back(url);
    if (t.is_cancelled()) return zandrel::SourceError::cancelled();
    auto it = related.find(url);
    if (it == related.end()) return zandrel::SourceError::text("no such related resource");
    return it->second;
  }
  std::optional<std::string> hls_playlist_url() override { return hls_url; }
  std::optional<zandrel::CancelToken> cancel_token() override {
    if (!has_token) return std::nullopt;
    return token;
  }
  std::optional<uint64_t> size() override {
    if (!size_known) return std::nullopt;
    return data_.size();
  }
  bool is_seekable() override { return seekable; }
  void cancel() override { token.cancel(); }

  bool seekable = true;
  bool size_known = true;
  bool has_token = true;
  size_t max_read = 0;  // 0: as much as asked
  std::optional<std::string> fail_text;
  std::optional<uint64_t> fail_after;
  std::optional<std::string> hls_url;
  std::map<std::string, zandrel::SharedSource> related;
  std::vector<std::string> opened;
  zandrel::CancelToken token;
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> high_water{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<size_t> last_len{0};

 private:
  std::string data_;
};

inline zandrel::SharedSource local_source(const fs::path& p) {
  auto r = zandrel::open_local_file(p.string(), zandrel::CancelToken());
  if (!r.ok()) fixture_failed("cannot open " + p.string() + ": " + zandrel::source_error_text(r.error()));
  return r.value();
}

// An HTTP(S) medium opened as the player opens it: behind a block cache, HLS detected.
inline zandrel::SharedSource http_source(const std::string& url) {
  zandrel::SourceCacheConfig config;
  config.max_memory_bytes = 16 << 20;
  auto o =
      zandrel::open_media_source(config, zandrel::MediaLocator{url, {}}, std::nullopt, nullptr, zandrel::CancelToken());
  if (!o.ok()) fixture_failed("cannot open " + url + ": " + zandrel::source_error_text(o.error()));
  return o.value().source;
}

// PGS (.sup) streams written here, one segment at a time (multi-byte fields big-endian).
namespace pgs {

inline void u8(std::string& s, int v) { s += static_cast<char>(v & 0xff); }
inline void u16(std::string& s, int v) {
  u8(s, v >> 8);
  u8(s, v);
}
inline void u24(std::string& s, int v) {
  u8(s, v >> 16);
  u16(s, v & 0xffff);
}

inline constexpr int kPds = 0x14, kOds = 0x15, kPcs = 0x16, kWds = 0x17, kEnd = 0x80;
inline constexpr int kNormal = 0x00, kAcquisition = 0x40, kEpochStart = 0x80;

// A segment: "PG", PTS (90 kHz), DTS 0, type, payload size, payload.
inline void segment_at(std::string& out, uint32_t pts, int type, const std::string& body) {
  out += "PG";
  for (int shift : {24, 16, 8, 0}) u8(out, static_cast<int>(pts >> shift));
  for (int i = 0; i < 4; ++i) u8(out, 0);
  u8(out, type);
  u16(out, static_cast<int>(body.size()));
  out += body;
}
inline void segment(std::string& out, int64_t ms, int type, const std::string& body) {
  segment_at(out, static_cast<uint32_t>(ms * 90), type, body);
}

struct Composed {
  int id = 0;
  int x = 0;
  int y = 0;
  bool cropped = false;
};
inline std::string pcs(int width, int height, int number, int state, int palette_id,
                       const std::vector<Composed>& objects) {
  std::string b;
  u16(b, width);
  u16(b, height);
  u8(b, 0x10);  // frame rate code
  u16(b, number);
  u8(b, state);
  u8(b, 0);  // no palette update
  u8(b, palette_id);
  u8(b, static_cast<int>(objects.size()));
  for (const auto& o : objects) {
    u16(b, o.id);
    u8(b, 0);  // window id
    u8(b, o.cropped ? 0x80 : 0);
    u16(b, o.x);
    u16(b, o.y);
    if (o.cropped)
      for (int i = 0; i < 4; ++i) u16(b, 0);
  }
  return b;
}
inline std::string wds(int x, int y, int w, int h) {
  std::string b;
  u8(b, 1);
  u8(b, 0);
  u16(b, x);
  u16(b, y);
  u16(b, w);
  u16(b, h);
  return b;
}
// Palette `id` whose entry 1 is opaque white (Y 235, Cb 128, Cr 128).
inline std::string pds(int id) {
  std::string b;
  u8(b, id);
  u8(b, 0);
  for (int v : {1, 235, 128, 128, 255}) u8(b, v);
  return b;
}
// Run-length rows of w pixels of colour 1, each row 6 bytes.
inline std::string solid_rle(int w, int h) {
  std::string rle;
  for (int row = 0; row < h; ++row) {
    u8(rle, 0);
    u8(rle, 0xc0 | (w >> 8));
    u8(rle, w & 0xff);
    u8(rle, 1);
    u8(rle, 0);
    u8(rle, 0);  // end of line
  }
  return rle;
}
// The first (and, with `last`, only) fragment of object `id`, declaring `data_length` bytes
// (the run-length data plus 4 for width and height), carrying `rle`.
inline std::string ods_first(int id, int w, int h, const std::string& rle, int data_length, bool last = true) {
  std::string b;
  u16(b, id);
  u8(b, 0);
  u8(b, last ? 0xc0 : 0x80);
  u24(b, data_length);
  u16(b, w);
  u16(b, h);
  return b + rle;
}
inline std::string ods(int id, int w, int h, const std::string& rle) {
  return ods_first(id, w, h, rle, static_cast<int>(rle.size()) + 4);
}
inline std::string ods_more(int id, const std::string& rle, bool last) {
  std::string b;
  u16(b, id);
  u8(b, 0);
  u8(b, last ? 0x40 : 0x00);
  return b + rle;
}

// A display set showing one w x h object of colour 1 at (x, y) on a 1920 x 1080 presentation.
inline void shown_set(std::string& out, int64_t ms, int number, int x, int y, int w, int h, int state = kEpochStart) {
  segment(out, ms, kPcs, pcs(1920, 1080, number, state, 0, {{0, x, y}}));
  segment(out, ms, kWds, wds(x, y, w, h));
  segment(out, ms, kPds, pds(0));
  segment(out, ms, kOds, ods(0, w, h, solid_rle(w, h)));
  segment(out, ms, kEnd, "");
}
// A display set that shows nothing.
inline void empty_set(std::string& out, int64_t ms, int number, int state = kNormal) {
  segment(out, ms, kPcs, pcs(1920, 1080, number, state, 0, {}));
  segment(out, ms, kWds, wds(0, 0, 1, 1));
  segment(out, ms, kEnd, "");
}

}  // namespace pgs

// One w x h object at (x, y) shown at `show_ms`, and an empty display set at `clear_ms`.
inline std::string pgs_sup(int x, int y, int w, int h, int64_t show_ms, int64_t clear_ms) {
  std::string out;
  pgs::shown_set(out, show_ms, 0, x, y, w, h);
  pgs::empty_set(out, clear_ms, 1);
  return out;
}

inline const char* kTestFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The fixture files of one test program, each made on first use.
class Fixtures {
 public:
  // Fixtures live in the build tree and are made once for every test process that needs them
  // (ctest runs each test case in its own process): each is written into a private folder
  // and renamed into place.
  const fs::path& dir() const { return dir_; }

  // H.264 + AAC (44.1 kHz) MP4, 1 s at 25 fps, 128x96, two chapters.
  fs::path h264_aac_mp4() {
    return make("h264_aac.mp4", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      write_file(work / "chapters.txt",
                 ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Opening\n"
                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Rest\n");
      ffmpeg({"-f",
              "lavfi",
              "-i",
              "testsrc=size=128x96:rate=25",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:sample_rate=44100",
              "-i",
              (work / "chapters.txt").string(),
              "-map",
              "0:v",
              "-map",
              "1:a",
              "-map_chapters",
              "2",
              "-t",
              "1",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "10",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-b:a",
              "64k",
              "-metadata:s:a:0",
              "language=UND",
              "-metadata:s:v:0",
              "title=Main picture",
              out.string()});
    });
  }

  // FFV1 (level 1, which codes no aspect) in Matroska at 64x48, shown at 16:9: the aspect lives
  // only in the container.
  fs::path ffv1_container_aspect_mkv() {
    return make("ffv1_container_aspect.mkv", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "0.2", "-c:v", "ffv1", "-level", "1", "-aspect",
              "16:9", out.string()});
    });
  }

  // H.264 + AAC MP4 of about 7 MB (6 s of noise at 320x240), its index at the end as ffmpeg
  // writes it by default.
  fs::path index_last_mp4() {
    return make("index_last.mp4", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      ffmpeg({"-f",        "lavfi",     "-i",       "testsrc=size=320x240:rate=25,noise=alls=40:allf=t+u",
              "-f",        "lavfi",     "-i",       "sine=frequency=440:sample_rate=44100",
              "-t",        "6",         "-c:v",     "libx264",
              "-preset",   "ultrafast", "-qp",      "10",
              "-g",        "25",        "-pix_fmt", "yuv420p",
              "-c:a",      "aac",       "-b:a",     "64k",
              out.string()});
    });
  }

  // HEVC 10-bit + Opus MKV with ASS, SRT and WebVTT subtitles and a TTF attachment.
  fs::path hevc_opus_mkv() {
    return make("hevc_opus.mkv", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      write_subtitle_sources(work);
      ffmpeg({"-f",
              "lavfi",
              "-i",
              "testsrc=size=128x96:rate=25",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=300:sample_rate=48000",
              "-i",
              (work / "subs.ass").string(),
              "-i",
              (work / "subs_bad.srt").string(),
              "-i",
              (work / "subs.vtt").string(),
              "-map",
              "0:v",
              "-map",
              "1:a",
              "-map",
              "2:s",
              "-map",
              "3:s",
              "-map",
              "4:s",
              "-t",
              "1",
              "-c:v",
              "libx265",
              "-preset",
              "ultrafast",
              "-x265-params",
              "log-level=error",
              "-pix_fmt",
              "yuv420p10le",
              "-c:a",
              "libopus",
              "-b:a",
              "48k",
              "-c:s",
              "copy",
              "-metadata:s:s:0",
              "language=jpn",
              "-metadata:s:s:1",
              "language=eng",
              "-attach",
              kTestFont,
              "-metadata:s:t",
              "mimetype=application/x-truetype-font",
              out.string()});
    });
  }

  // VP9 in WebM; AV1 in MKV (decoded by libdav1d); MPEG-2 + MP2 in MPEG-TS.
  fs::path vp9_webm() {
    return make("vp9.webm", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t", "1", "-c:v", "libvpx-vp9", "-deadline",
              "realtime", "-cpu-used", "8", "-g", "5", out.string()});
    });
  }
  fs::path av1_mkv() {
    return make("av1.mkv", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t", "1", "-c:v", "libaom-av1", "-cpu-used", "8",
              "-usage", "realtime", "-g", "5", out.string()});
    });
  }
  fs::path mpeg_ts() {
    return make("mpeg2.ts", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      ffmpeg({"-f",        "lavfi", "-i",   "testsrc=size=96x64:rate=25",
              "-f",        "lavfi", "-i",   "sine=sample_rate=48000",
              "-map",      "0:v",   "-map", "1:a",
              "-t",        "1",     "-c:v", "mpeg2video",
              "-g",        "5",     "-c:a", "mp2",
              out.string()});
    });
  }
  // A text subtitle in MP4 ("mov_text") beside a small video.
  fs::path mov_text_mp4() {
    return make("mov_text.mp4", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      write_subtitle_sources(work);
      ffmpeg({"-f",        "lavfi",
              "-i",        "testsrc=size=64x48:rate=10",
              "-i",        (work / "subs.srt").string(),
              "-map",      "0:v",
              "-map",      "1:s",
              "-t",        "1",
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-g",        "5",
              "-c:s",      "mov_text",
              out.string()});
    });
  }
  // An HLS VOD of four segments.
  fs::path hls_vod() {
    return make("hls/list.m3u8", [&](const fs::path& out, [[maybe_unused]] const fs::path& work) {
      fs::create_directories(out.parent_path());
      ffmpeg({"-f",
              "lavfi",
              "-i",
              "testsrc=size=64x48:rate=10",
              "-t",
              "2",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "5",
              "-f",
              "hls",
              "-hls_time",
              "0.5",
              "-hls_playlist_type",
              "vod",
              "-hls_segment_filename",
              (out.parent_path() / "seg%d.ts").string(),
              out.string()});
    });
  }

 private:
  template <class F>
  fs::path make(const std::string& name, F&& build) {
    fs::path p = dir() / name;
    if (!fs::exists(p)) {
      // Made beside its place, so the rename stays on one mount (a temp folder on tmpfs, or a
      // build bound in from elsewhere, would fail it with EXDEV).
      std::string pattern = (dir() / ".making-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) fixture_failed("cannot make a work folder in " + dir().string());
      const fs::path work = pattern;
      struct Gone {
        fs::path path;
        ~Gone() {
          std::error_code ec;
          fs::remove_all(path, ec);
        }
      } gone{work};
      build(work / name, work);
      // The first part of the name is what moves into place (a file, or the HLS folder).
      const std::string top = *fs::path(name).begin();
      std::error_code ec;
      fs::rename(work / top, dir() / top, ec);  // another process may have won
    }
    if (!fs::exists(p)) fixture_failed("the fixture " + p.string() + " was not made");
    return p;
  }
  static void write_subtitle_sources(const fs::path& work) {
    write_file(work / "subs.ass",
               "[Script Info]\nScriptType: v4.00+\nPlayResX: 128\nPlayResY: 96\n\n[V4+ Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
               "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
               "Alignment, MarginL, MarginR, MarginV, Encoding\n"
               "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,"
               "0,2,10,10,10,1\n\n[Events]\n"
               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.10,0:00:00.50,Default,,0,0,0,,First line\n"
               "Dialogue: 0,0:00:00.60,0:00:00.90,Default,,0,0,0,,Second \xff line\n");
    write_file(work / "subs.srt",
               "1\n00:00:00,100 --> 00:00:00,500\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nWorld\n\n");
    // The same cues with a byte that is not UTF-8, for the Matroska fixture.
    write_file(work / "subs_bad.srt",
               "1\n00:00:00,100 --> 00:00:00,500\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nW\xffrld\n\n");
    write_file(work / "subs.vtt", "WEBVTT\n\n00:00.200 --> 00:00.700\nCaption\n\n");
  }

  fs::path dir_ = make_cache_dir();
  static fs::path make_cache_dir() {
    fs::path d = ZANDREL_MEDIA_FIXTURE_DIR;
    fs::create_directories(d);
    return d;
  }
};

// One set for the whole test program.
inline Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

}  // namespace media_test
