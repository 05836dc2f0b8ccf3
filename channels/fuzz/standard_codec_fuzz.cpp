// Feeds arbitrary bytes to the standard codec's three readers: a message, a method call and a
// reply envelope. A failure must be a CodecError; a value that decodes must come back from its
// encoding as the same bytes; and no input may make a decode take more from the heap than one
// value for every byte it holds, besides the bytes of its strings and arrays.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of valid messages there and exits.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <vector>

#include "channels/standard_codec.h"

namespace fs = std::filesystem;
using namespace velmora::channels;

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> requested{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) requested.fetch_add(size, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}

EncodableValue sample() {
  EncodableMap map;
  map.emplace_back(EncodableValue("name"), EncodableValue(std::string("photos")));
  map.emplace_back(EncodableValue("size"), EncodableValue(int64_t{1} << 40));
  map.emplace_back(EncodableValue("ratio"), EncodableValue(0.75));
  map.emplace_back(EncodableValue("bounds"), EncodableValue(std::vector<int32_t>{0, 0, 640, 480}));
  map.emplace_back(EncodableValue("pcm"), EncodableValue(std::vector<float>{0.5f, -0.5f}));
  map.emplace_back(EncodableValue("ids"), EncodableValue(std::vector<int64_t>{7, 8}));
  map.emplace_back(EncodableValue("xs"), EncodableValue(std::vector<double>{1.5}));
  map.emplace_back(EncodableValue("raw"), EncodableValue(std::vector<uint8_t>(300, 9)));
  map.emplace_back(EncodableValue(int32_t{3}), EncodableValue(EncodableList{EncodableValue(), EncodableValue(true)}));
  return EncodableValue(map);
}

void writeSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  std::vector<Bytes> seeds;
  seeds.push_back(StandardMessageCodec::encode(sample()));
  seeds.push_back(StandardMethodCodec::encodeMethodCall({"setDark", EncodableValue(true)}));
  seeds.push_back(StandardMethodCodec::encodeMethodCall({"recycle", sample()}));
  seeds.push_back(StandardMethodCodec::encodeSuccessEnvelope(sample()));
  seeds.push_back(StandardMethodCodec::encodeErrorEnvelope({"dwm_unavailable", std::string("no"), EncodableValue()}));
  EncodableValue deep;
  for (int i = 0; i < 40; ++i) deep = EncodableValue(EncodableList{deep, EncodableValue(int32_t{i})});
  seeds.push_back(StandardMessageCodec::encode(deep));
  int index = 0;
  for (const Bytes& seed : seeds) {
    // The first byte picks the reader.
    for (std::uint8_t reader = 0; reader < 3; ++reader) {
      std::ofstream out(corpus / ("seed-" + std::to_string(index++)), std::ios::binary);
      out.put(static_cast<char>(reader));
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("VELMORA_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  if (!__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes bytes(data + 1, data + size);
  std::optional<EncodableValue> value;
  requested = 0;
  counting = true;
  try {
    switch (data[0] % 3) {
      case 0:
        value = StandardMessageCodec::decode(bytes);
        break;
      case 1:
        value = StandardMethodCodec::decodeMethodCall(bytes).arguments;
        break;
      default: {
        auto envelope = StandardMethodCodec::decodeEnvelope(bytes);
        value = std::move(envelope.success ? envelope.result : envelope.error.details);
        break;
      }
    }
  } catch (const CodecError&) {
  }
  counting = false;
  // One value for every byte, the bytes of strings and arrays, and their copies in a method
  // name or an error code and message.
  if (requested.load() > 2 * (bytes.size() + 1) * (sizeof(EncodableValue) + 1) + 4096) std::abort();
  if (value) {
    // Compared as bytes: a NaN is no equal of itself.
    const Bytes encoded = StandardMessageCodec::encode(*value);
    if (StandardMessageCodec::encode(StandardMessageCodec::decode(encoded)) != encoded) std::abort();
  }
  return 0;
}
