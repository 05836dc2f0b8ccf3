// Strict UTF-8 validation of a 4 MiB media server listing (XML entries, one name in eight in
// CJK or with an emoji), as the listings' readers check it before parsing:
//  - text::isValidUtf8, the shared rule (ASCII eight bytes at a time);
//  - the anchors, the forms it replaced: the shared rule as it was (a byte at a time) and the
//    listing reader's own copy (ASCII eight bytes at a time, ICU's U8_NEXT for the rest).
// Each figure is bytes per second; all three must say "valid".
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <unicode/utf8.h>

#include "platform/text.h"

namespace {

const std::string& listing() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<MediaContainer size=\"40000\">\n";
    for (int i = 0; s.size() < (4u << 20); ++i) {
      const std::string name = i % 8 == 0
                                   ? "\xE5\xA4\x8F\xE3\x81\xAE\xE6\x80\x9D\xE3\x81\x84\xE5\x87\xBA " + std::to_string(i)
                               : i % 8 == 4 ? "Holiday \xF0\x9F\x8E\x84 " + std::to_string(i)
                                            : "Episode " + std::to_string(i) + " - The Long Way Home";
      s += "  <Video ratingKey=\"" + std::to_string(100000 + i) + "\" type=\"episode\" title=\"" + name +
           "\" duration=\"2580000\" addedAt=\"1700000000\" path=\"/library/metadata/" + std::to_string(i) + "\"/>\n";
    }
    return s + "</MediaContainer>\n";
  }();
  return doc;
}

bool byteAtATime(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t length = text::decodeUtf8Sequence(p + i, n - i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool wordsAndIcu(const unsigned char* p, size_t size) {
  const auto n = static_cast<int64_t>(size);
  int64_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const auto window = static_cast<int32_t>(std::min<int64_t>(n - i, 4));
    int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(p + i, at, window, c);
    if (c < 0) return false;
    i += at;
  }
  return true;
}

template <bool (*Check)(const unsigned char*, size_t)>
void run(benchmark::State& state) {
  const std::string& doc = listing();
  const auto* p = reinterpret_cast<const unsigned char*>(doc.data());
  bool valid = false;
  for (auto _ : state) {
    valid = Check(p, doc.size());
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(valid ? "valid" : "INVALID");
}

bool shared(const unsigned char* p, size_t n) { return text::isValidUtf8(p, n); }

void BM_SharedRule(benchmark::State& state) { run<shared>(state); }
void BM_AnchorByteAtATime(benchmark::State& state) { run<byteAtATime>(state); }
void BM_AnchorListingCopyWithIcu(benchmark::State& state) { run<wordsAndIcu>(state); }

}  // namespace

BENCHMARK(BM_SharedRule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorByteAtATime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorListingCopyWithIcu)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
