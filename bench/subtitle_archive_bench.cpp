// A 14 MB GB18030 SubRip file, gzip-compressed, turned into its UTF-8 document by
// extract_subtitle_archive (inflate, the WHATWG decode, the SubRip check) against the plain
// pipeline of the same work: zlib's inflate, then glibc's iconv from GB18030 to UTF-8.

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdexcept>
#include <string>
#include <zlib.h>

#include "zandrel/remote_sources/online_subtitles/archive.h"
#include "zip_writer/zip_writer.h"

namespace {

// Cues of Chinese text (two-byte GB18030) with ASCII timings, about 14 MB.
const std::string& gb18030_srt() {
  static const std::string text = [] {
    std::string s;
    for (int i = 1; s.size() < 14'000'000; ++i) {
      s += std::to_string(i) + "\r\n00:00:01,000 --> 00:00:04,500\r\n";
      for (int k = 0; k < 12; ++k) s += "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";  // 你好世界
      s += "\r\n\r\n";
    }
    return s;
  }();
  return text;
}

const std::string& gzipped() {
  static const std::string out = testing_support::gzip_bytes(gb18030_srt(), 6);
  return out;
}

void BM_ExtractGb18030Gzip(benchmark::State& state) {
  const std::string& file = gzipped();
  for (auto _ : state) {
    auto docs = zandrel::remote::extract_subtitle_archive("movie.srt.gz", file, "zh-Hans");
    if (!docs.ok()) throw std::runtime_error("the benchmark's file did not decode");
    benchmark::DoNotOptimize(docs.value().front().bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gb18030_srt().size()));
}
BENCHMARK(BM_ExtractGb18030Gzip)->Unit(benchmark::kMillisecond);

void BM_InflateThenIconv(benchmark::State& state) {
  const std::string& file = gzipped();
  for (auto _ : state) {
    std::string raw;
    z_stream z{};
    inflateInit2(&z, 31);
    unsigned char buffer[32768];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
    z.avail_in = static_cast<uInt>(file.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      ret = inflate(&z, Z_NO_FLUSH);
      raw.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    std::string out(raw.size() * 2, '\0');
    char* in = raw.data();
    size_t in_left = raw.size();
    char* o = out.data();
    size_t out_left = out.size();
    iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    out.resize(out.size() - out_left);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gb18030_srt().size()));
}
BENCHMARK(BM_InflateThenIconv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
