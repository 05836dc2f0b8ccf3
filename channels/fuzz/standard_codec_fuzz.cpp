// Feeds arbitrary bytes to the standard codec as the channels receive them: as a message, as an
// incoming method call and as a reply envelope. Whatever decodes must re-encode to bytes that
// decode to the same bytes again (the writer is canonical), and a decoded value never holds
// more elements than the input had bytes (counts are checked before anything is reserved), nor
// takes more from the heap than one value for every byte, besides the bytes of its strings and
// arrays and their copies in a method name or an error code and message.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sanitizer/allocator_interface.h>

#include "channels/standard_codec.h"
#include "fuzz_support.h"

using namespace velmora::channels;
using velmora::fuzz::check;

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> requested{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) requested.fetch_add(size, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}

// Runs one decode, failing when it asked the heap for more than the input can justify.
template <typename Decode>
void boundedHeap(const Bytes& input, Decode decode) {
  requested = 0;
  counting = true;
  try {
    decode();
  } catch (const CodecError&) {
  }
  counting = false;
  check(requested.load() <= 2 * (input.size() + 1) * (sizeof(EncodableValue) + 1) + 4096,
        "a decode reserved more than its bytes allow");
}

// Every value takes at least one byte of the message, every list element at least one.
std::size_t weight(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EncodableList>) {
          std::size_t total = 1;
          for (const auto& item : v) total += weight(item);
          return total;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          std::size_t total = 1;
          for (const auto& [key, item] : v) total += weight(key) + weight(item);
          return total;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
          return 1 + v.size();
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>> || std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<float>>) {
          return 1 + v.size() * sizeof(typename T::value_type);
        } else {
          return 1;
        }
      },
      static_cast<const EncodableVariant&>(value));
}

void checkMessage(const Bytes& input) {
  EncodableValue value;
  try {
    value = StandardMessageCodec::decode(input);
  } catch (const CodecError&) {
    return;
  }
  check(weight(value) <= input.size(), "a decoded message holds more than its bytes");
  const Bytes canonical = StandardMessageCodec::encode(value);
  check(StandardMessageCodec::encode(StandardMessageCodec::decode(canonical)) == canonical,
        "a re-encoded message does not decode to itself");
}

void checkMethodCall(const Bytes& input) {
  MethodCall call;
  try {
    call = StandardMethodCodec::decodeMethodCall(input);
  } catch (const CodecError&) {
    return;
  }
  const Bytes canonical = StandardMethodCodec::encodeMethodCall(call);
  const MethodCall again = StandardMethodCodec::decodeMethodCall(canonical);
  check(again.method == call.method, "a re-encoded method call changed its name");
  check(StandardMethodCodec::encodeMethodCall(again) == canonical,
        "a re-encoded method call does not decode to itself");
}

void checkEnvelope(const Bytes& input) {
  StandardMethodCodec::Envelope envelope;
  try {
    envelope = StandardMethodCodec::decodeEnvelope(input);
  } catch (const CodecError&) {
    return;
  }
  const Bytes canonical = envelope.success ? StandardMethodCodec::encodeSuccessEnvelope(envelope.result)
                                           : StandardMethodCodec::encodeErrorEnvelope(envelope.error);
  const auto again = StandardMethodCodec::decodeEnvelope(canonical);
  check(again.success == envelope.success, "a re-encoded envelope changed its kind");
  const Bytes twice = again.success ? StandardMethodCodec::encodeSuccessEnvelope(again.result)
                                    : StandardMethodCodec::encodeErrorEnvelope(again.error);
  check(twice == canonical, "a re-encoded envelope does not decode to itself");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  EncodableMap map;
  map.emplace_back(EncodableValue("a"), EncodableValue(int32_t{1}));
  map.emplace_back(EncodableValue("b"), EncodableValue(EncodableList{EncodableValue(true)}));
  map.emplace_back(EncodableValue("d"), EncodableValue(std::vector<double>{1.0, 2.0}));
  map.emplace_back(EncodableValue("s"), EncodableValue(std::string(300, 'q')));
  const EncodableValue values[] = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(int32_t{-2}),
      EncodableValue(int64_t{0x0102030405060708}),
      EncodableValue(3.5),
      EncodableValue("h\xC3\xA9"),
      EncodableValue(std::string(254, 'z')),
      EncodableValue(std::vector<uint8_t>{1, 2, 255}),
      EncodableValue(std::vector<int32_t>{1, -1}),
      EncodableValue(std::vector<int64_t>{7}),
      EncodableValue(std::vector<double>{3.5}),
      EncodableValue(std::vector<float>{1.0f}),
      EncodableValue(EncodableList{EncodableValue(), EncodableValue("x")}),
      EncodableValue(EncodableList{EncodableValue(3.5)}),
      EncodableValue(map),
  };
  for (const auto& value : values) {
    seeds.add(StandardMessageCodec::encode(value));
    seeds.add(StandardMethodCodec::encodeMethodCall({"setDark", value}));
    seeds.add(StandardMethodCodec::encodeSuccessEnvelope(value));
  }
  seeds.add(StandardMethodCodec::encodeErrorEnvelope({"c", std::string("m"), EncodableValue(map)}));
  Bytes withTrace = StandardMethodCodec::encodeErrorEnvelope({"c", std::nullopt, {}});
  withTrace.insert(withTrace.end(), {7, 1, 't'});
  seeds.add(withTrace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  if (!__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  boundedHeap(input, [&] { StandardMessageCodec::decode(input); });
  boundedHeap(input, [&] { StandardMethodCodec::decodeMethodCall(input); });
  boundedHeap(input, [&] { StandardMethodCodec::decodeEnvelope(input); });
  checkMessage(input);
  checkMethodCall(input);
  checkEnvelope(input);
  return 0;
}
