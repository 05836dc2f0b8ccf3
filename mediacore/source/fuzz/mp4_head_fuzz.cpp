// The block cache's look at the first bytes a server without Range support sends: whether they
// begin an MP4 whose media data comes before its index. Checks: it reads within the bytes, and
// says so only of bytes that begin with a file-type box and name a media-data box.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds of both layouts and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zandrel/source/block_cache.h"

using velmora::fuzz::check;

namespace {

std::string box(std::string_view type, std::string_view body) {
  const auto n = static_cast<uint32_t>(8 + body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += type;
  out += body;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string ftyp = box("ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20));
    seeds.add(ftyp + box("free", "") + box("mdat", std::string(64, 'x')) + box("moov", "m"));
    seeds.add(ftyp + box("moov", "m") + box("mdat", std::string(64, 'x')));
    seeds.add(ftyp + std::string("\0\0\0\1mdat\0\0\0\0\0\0\0\x20", 16) + std::string(16, 'x'));
    seeds.add(ftyp + std::string("\0\0\0\0mdat", 8));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool after = zandrel::mp4_index_after_media(data, size);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (after) {
    check(in.size() >= 8 && in.substr(4, 4) == "ftyp", "an index-after verdict without a file-type box");
    check(in.find("mdat") != std::string_view::npos, "an index-after verdict without a media-data box");
  }
  return 0;
}
