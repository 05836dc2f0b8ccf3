// A 14 MB GB18030 SubRip file, gzip-compressed, fetched by the online subtitle service from the
// loopback OpenSubtitles fake and file host (the download-link request, the download within
// 16 MiB, inflate, the WHATWG decode and the SubRip check on a blocking worker), against one
// shell pipeline of the same file from the same host: curl -s URL | gzip -dc | iconv -f GB18030
// -t UTF-8. Goal: the fetch within 1.5 times the pipeline.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/worker_future.h"
#include "fake_subtitle_services/fake_subtitle_services.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/io_runtime.h"

namespace {

namespace subs = zandrel::remote::subtitles;
using testing_support::FakeOpenSubtitlesServer;
using testing_support::SubtitleFileHost;

// Cues of Chinese text (two-byte GB18030) with ASCII timings, about 14 MB.
std::string gb18030_srt() {
  std::string s;
  for (int i = 1; s.size() < 14'000'000; ++i) {
    s += std::to_string(i) + "\r\n00:00:01,000 --> 00:00:04,500\r\n";
    for (int k = 0; k < 12; ++k) s += "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";  // 你好世界
    s += "\r\n\r\n";
  }
  return s;
}

struct Stand {
  FakeOpenSubtitlesServer api;
  SubtitleFileHost files;
  std::string file_url;
  size_t text_bytes = 0;
  Stand() {
    const std::string text = gb18030_srt();
    text_bytes = text.size();
    files.add_file("/movie.srt.gz", testing_support::gzip_bytes(text, 6), "application/gzip");
    file_url = files.url("movie.srt.gz");
    api.add_key("k");
    testing_support::OpenSubtitlesHit hit;
    hit.files = {testing_support::OpenSubtitlesFile{1, "movie.srt.gz", file_url}};
    api.add_hit(hit);
  }
};

Stand& stand() {
  static Stand s;
  return s;
}

void BM_FetchGb18030Gzip(benchmark::State& state) {
  Stand& s = stand();
  auto made = subs::OnlineSubtitleClient::create(subs::SubtitleProvider::OpenSubtitles, s.api.base_url());
  if (!made.ok()) throw std::runtime_error("no client");
  auto rt = std::get<zandrel::IoRuntime*>(zandrel::shared_io_runtime());
  subs::Match m;
  m.id = 1;
  m.name = "movie.srt.gz";
  for (auto _ : state) {
    auto docs = testing_support::spawn_future(rt->executor(),
                                              subs::fetch_subtitles(made.value(), m, "zh-Hans", {"k", std::nullopt}))
                    .get();
    if (!docs.ok()) {
      state.SkipWithError(subs::to_string(docs.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(docs.value().front().bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text_bytes));
}
BENCHMARK(BM_FetchGb18030Gzip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlGunzipIconv(benchmark::State& state) {
  Stand& s = stand();
  // bash for pipefail: curl's failure (-f: an HTTP error too) fails the pipeline.
  const std::string command = "bash -o pipefail -c \"curl -sf --noproxy '*' '" + s.file_url +
                              "' | gzip -dc | iconv -f GB18030 -t UTF-8 > /dev/null\"";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text_bytes));
}
BENCHMARK(BM_CurlGunzipIconv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
