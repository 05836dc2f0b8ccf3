// The library's file-name rules on arbitrary bytes taken as a file name or path: none may fail,
// the natural key must cut the lower-cased text without losing any of it, a marker's key must
// be text, and the episode order must stay a strict order.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds of the rules' own cases and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/shared/library_rules.h"
#include "zandrel/shared/unicode_text.h"

using velmora::fuzz::check;
namespace lib = zandrel::library;

namespace {

bool is_text(std::string_view s) { return lib::lossy_utf8(s) == s; }

lib::EpisodeEntry entry_of(std::string_view path) {
  lib::EpisodeEntry e;
  if (auto m = lib::episode_marker(path)) e.season_episode = std::pair{m->season, m->episode};
  e.name = lib::natural_sort_key(path);
  e.path = std::string(path);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* name : {"Show.Name.S02E05.1080p.mkv", "Show - 07.mkv",
                             "\xE7\xAC\xAC"
                             "12\xE9\x9B\x86.mkv",
                             "x123456789012345678901.mkv", "a\xFF.mkv", "ep 5\n", "/m/d.mkv/.", "\xCE\xA3.S1E1",
                             "Show S18446744073709551616E03.avi|Show.S01E10.mkv"}) {
      seeds.add(name);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Two names when a "|" splits the input, for the order.
  const size_t bar = bytes.find('|');
  const std::string_view a = bytes.substr(0, bar);
  const std::string_view b = bar == std::string_view::npos ? a : bytes.substr(bar + 1);

  (void)lib::is_video_file(a);
  const auto chunks = lib::natural_sort_key(a);
  check(!chunks.empty(), "an empty natural key");
  std::string joined;
  for (const auto& c : chunks) {
    joined += c.text;
    const bool digits = !c.text.empty() && c.text.find_first_not_of("0123456789") == std::string::npos;
    check(!c.number || digits, "a number on a chunk that is not digits");
  }
  const auto name = lib::last_component(a);
  check(joined == zandrel::unicode::lower_text(lib::lossy_utf8(name.value_or(""))),
        "the natural key is not the lower-cased name");
  if (auto m = lib::episode_marker(a)) check(is_text(m->series_key), "a series key that is not text");

  const auto x = entry_of(a);
  const auto y = entry_of(b);
  check(!lib::episode_order_less(x, x), "an entry before itself");
  check(!(lib::episode_order_less(x, y) && lib::episode_order_less(y, x)), "two entries each before the other");
  return 0;
}
