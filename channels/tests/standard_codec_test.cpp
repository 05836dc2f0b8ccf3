#include "channels/standard_codec.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>

// clang's ThreadSanitizer links its own operator new into every program; a second one does not link.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CODEC_TEST_OWNS_NEW 0
#endif
#endif
#ifndef CODEC_TEST_OWNS_NEW
#define CODEC_TEST_OWNS_NEW 1
#endif

namespace {
// What the program asks of the heap while counting is on: how much a decode reserves.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_requested{0};
}  // namespace

#if CODEC_TEST_OWNS_NEW
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_requested.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace velmora::channels {
namespace {

Bytes bytesOf(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

struct RoundTrip {
  const char* name;
  EncodableValue value;
  Bytes wire;
};

EncodableMap sampleMap() {
  EncodableMap map;
  map.emplace_back(EncodableValue("a"), EncodableValue(int32_t{1}));
  map.emplace_back(EncodableValue("b"), EncodableValue(EncodableList{EncodableValue(true)}));
  return map;
}

std::vector<RoundTrip> roundTrips() {
  double pi = 3.5;  // exactly representable: 0x400C000000000000
  return {
      {"null", EncodableValue(), bytesOf({0})},
      {"true", EncodableValue(true), bytesOf({1})},
      {"false", EncodableValue(false), bytesOf({2})},
      {"int32", EncodableValue(int32_t{-2}), bytesOf({3, 0xfe, 0xff, 0xff, 0xff})},
      {"int64", EncodableValue(int64_t{0x0102030405060708}), bytesOf({4, 8, 7, 6, 5, 4, 3, 2, 1})},
      // type byte at 0, then padding to offset 8
      {"double aligned", EncodableValue(pi), bytesOf({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x40})},
      {"string utf8", EncodableValue("h\xC3\xA9"), bytesOf({7, 3, 'h', 0xC3, 0xA9})},
      {"empty string", EncodableValue(""), bytesOf({7, 0})},
      {"byte list", EncodableValue(std::vector<uint8_t>{1, 2, 255}), bytesOf({8, 3, 1, 2, 255})},
      // type, size, then padding to offset 4
      {"int32 list", EncodableValue(std::vector<int32_t>{1, -1}),
       bytesOf({9, 2, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
      {"int64 list", EncodableValue(std::vector<int64_t>{7}),
       bytesOf({10, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})},
      {"float64 list", EncodableValue(std::vector<double>{pi}),
       bytesOf({11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x40})},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}), bytesOf({14, 1, 0, 0, 0, 0, 0x80, 0x3f})},
      {"list", EncodableValue(EncodableList{EncodableValue(), EncodableValue("x")}), bytesOf({12, 2, 0, 7, 1, 'x'})},
      {"map keeps order", EncodableValue(sampleMap()), bytesOf({13, 2, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'b', 12, 1, 1})},
      // A double inside a list aligns against the start of the whole message.
      {"nested double", EncodableValue(EncodableList{EncodableValue(pi)}),
       bytesOf({12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x40})},
  };
}

TEST(StandardMessageCodec, RoundTripsEveryTypeByteExact) {
  for (const auto& c : roundTrips()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StandardMessageCodec::encode(c.value), c.wire);
    EXPECT_EQ(StandardMessageCodec::decode(c.wire), c.value);
  }
}

TEST(StandardMessageCodec, SizesUseOneThreeOrFiveBytes) {
  struct Case {
    size_t length;
    Bytes prefix;
  };
  std::vector<Case> cases = {
      {253, bytesOf({7, 253})},
      {254, bytesOf({7, 254, 254, 0})},
      {65535, bytesOf({7, 254, 0xff, 0xff})},
      {65536, bytesOf({7, 255, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EncodableValue value(std::string(c.length, 'z'));
    Bytes wire = StandardMessageCodec::encode(value);
    ASSERT_EQ(wire.size(), c.prefix.size() + c.length);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), wire.begin()));
    EXPECT_EQ(StandardMessageCodec::decode(wire), value);
  }
}

TEST(StandardMessageCodec, MalformedMessagesGiveClearErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "truncated in type"},
      {"unknown type", bytesOf({99}), "unknown value type 99"},
      {"large int", bytesOf({5, 1, '1'}), "unsupported large integer"},
      {"short int32", bytesOf({3, 1, 2}), "truncated in int32"},
      {"short int64", bytesOf({4, 1, 2, 3, 4}), "truncated in int64"},
      {"double without padding", bytesOf({6, 0, 0}), "truncated in alignment"},
      {"string longer than message", bytesOf({7, 10, 'a'}), "truncated in string"},
      {"three-byte size cut", bytesOf({7, 254, 1}), "truncated in size"},
      {"five-byte size huge", bytesOf({8, 255, 0xff, 0xff, 0xff, 0xff}), "truncated in byte list"},
      {"int32 list count huge", bytesOf({9, 255, 0xff, 0xff, 0xff, 0x7f, 0, 0}), "truncated in int32 list"},
      {"list count beyond bytes", bytesOf({12, 200, 0}), "truncated in list"},
      {"map missing value", bytesOf({13, 1, 7, 1, 'a'}), "truncated in type"},
      {"map count huge", bytesOf({13, 255, 0xff, 0xff, 0xff, 0xff}), "truncated in map"},
      {"trailing bytes", bytesOf({0, 0}), "trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      StandardMessageCodec::decode(c.wire);
      ADD_FAILURE() << "decoded";
    } catch (const CodecError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(StandardMessageCodec, EveryTruncationOfAValidMessageFailsCleanly) {
  EncodableMap map = sampleMap();
  map.emplace_back(EncodableValue("d"), EncodableValue(std::vector<double>{1.0, 2.0}));
  map.emplace_back(EncodableValue("s"), EncodableValue(std::string(300, 'q')));
  Bytes wire = StandardMessageCodec::encode(EncodableValue(map));
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    Bytes part(wire.begin(), wire.begin() + static_cast<long>(cut));
    EXPECT_THROW(StandardMessageCodec::decode(part), CodecError) << "cut at " << cut;
  }
}

TEST(StandardMessageCodec, DeepNestingIsRefusedNotOverflowed) {
  Bytes wire;
  for (int i = 0; i < 100000; ++i) {
    wire.push_back(12);
    wire.push_back(1);
  }
  wire.push_back(0);
  EXPECT_THROW(StandardMessageCodec::decode(wire), CodecError);

  EncodableValue value;
  for (size_t i = 0; i < StandardMessageCodec::kMaxDepth + 2; ++i) {
    value = EncodableValue(EncodableList{value});
  }
  EXPECT_THROW(StandardMessageCodec::encode(value), CodecError);
}

// Nested list and map headers that each declare as many elements as the bytes after them could
// hold on their own, then null filler up to `total` bytes.
Bytes greedyHeaders(const std::vector<uint8_t>& kinds, size_t total) {
  Bytes wire;
  for (uint8_t kind : kinds) {
    wire.push_back(kind);
    wire.push_back(255);
    const size_t rest = total - wire.size() - 4;
    const auto count = static_cast<uint32_t>(kind == 13 ? rest / 2 : rest);
    for (int shift = 0; shift < 32; shift += 8) wire.push_back(static_cast<uint8_t>(count >> shift));
  }
  wire.resize(total, 0);
  return wire;
}

TEST(StandardMessageCodec, DeclaredSizesReserveNoMoreThanTheMessageCanFill) {
  if (!CODEC_TEST_OWNS_NEW)
    GTEST_SKIP() << "needs its own operator new, which clang's ThreadSanitizer runtime provides itself";
  constexpr size_t kTotal = 1 << 20;
  const std::vector<uint8_t> lists(StandardMessageCodec::kMaxDepth, 12);
  const std::vector<uint8_t> maps(StandardMessageCodec::kMaxDepth, 13);
  std::vector<uint8_t> mixed;
  for (size_t i = 0; i < StandardMessageCodec::kMaxDepth; ++i) mixed.push_back(i % 2 ? 13 : 12);
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nested lists", greedyHeaders(lists, kTotal), "truncated in list"},
      {"nested maps", greedyHeaders(maps, kTotal), "truncated in map"},
      {"lists and maps", greedyHeaders(mixed, kTotal), "truncated in map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.wire.size(), kTotal);
    g_requested = 0;
    g_counting = true;
    std::string error;
    try {
      StandardMessageCodec::decode(c.wire);
    } catch (const CodecError& e) {
      error = e.what();
    }
    g_counting = false;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // At most one value for every byte of the message.
    EXPECT_LE(g_requested.load(), kTotal * sizeof(EncodableValue));
  }
}

TEST(StandardMessageCodec, NestedContainersWithSiblingsStillDecode) {
  // Each level: the deeper list, then siblings of every kind after it.
  EncodableValue value(std::string("core"));
  for (size_t i = 0; i + 1 < StandardMessageCodec::kMaxDepth; ++i) {
    EncodableMap map;
    map.emplace_back(EncodableValue("k"), EncodableValue(std::vector<int32_t>{1, 2}));
    value = EncodableValue(EncodableList{value, EncodableValue(std::string(i, 's')), EncodableValue(2.5),
                                         EncodableValue(std::vector<uint8_t>{7}), EncodableValue(map)});
  }
  const Bytes wire = StandardMessageCodec::encode(value);
  EXPECT_EQ(StandardMessageCodec::decode(wire), value);
}

TEST(StandardMethodCodec, MethodCallsAndEnvelopes) {
  Bytes call = StandardMethodCodec::encodeMethodCall({"setDark", EncodableValue(true)});
  EXPECT_EQ(call, bytesOf({7, 7, 's', 'e', 't', 'D', 'a', 'r', 'k', 1}));
  MethodCall decoded = StandardMethodCodec::decodeMethodCall(call);
  EXPECT_EQ(decoded.method, "setDark");
  EXPECT_EQ(decoded.arguments, EncodableValue(true));

  // No argument value at all reads as null arguments.
  EXPECT_TRUE(StandardMethodCodec::decodeMethodCall(bytesOf({7, 1, 'x'})).arguments.isNull());

  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(EncodableValue()), bytesOf({0, 0}));
  Bytes error = StandardMethodCodec::encodeErrorEnvelope({"c", std::string("m"), {}});
  EXPECT_EQ(error, bytesOf({1, 7, 1, 'c', 7, 1, 'm', 0}));
  auto envelope = StandardMethodCodec::decodeEnvelope(error);
  EXPECT_FALSE(envelope.success);
  EXPECT_EQ(envelope.error.code, "c");
  EXPECT_EQ(envelope.error.message, std::optional<std::string>("m"));
  // A trailing stack trace string is accepted.
  Bytes withTrace = error;
  withTrace.insert(withTrace.end(), {7, 1, 't'});
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(withTrace).error.code, "c");
}

TEST(StandardMethodCodec, MalformedCallsAndEnvelopes) {
  struct Case {
    const char* name;
    bool envelope;
    Bytes wire;
  };
  std::vector<Case> cases = {
      {"method not a string", false, bytesOf({3, 1, 0, 0, 0, 0})},
      {"call trailing bytes", false, bytesOf({7, 1, 'x', 0, 0})},
      {"call truncated", false, bytesOf({7, 5, 'x'})},
      {"envelope empty", true, {}},
      {"envelope kind", true, bytesOf({2, 0})},
      {"error code not string", true, bytesOf({1, 3, 0, 0, 0, 0, 0, 0})},
      {"error message not string", true, bytesOf({1, 7, 1, 'c', 1, 0})},
      {"error truncated", true, bytesOf({1, 7, 1, 'c'})},
      {"success trailing", true, bytesOf({0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envelope) {
      EXPECT_THROW(StandardMethodCodec::decodeEnvelope(c.wire), CodecError);
    } else {
      EXPECT_THROW(StandardMethodCodec::decodeMethodCall(c.wire), CodecError);
    }
  }
}

}  // namespace
}  // namespace velmora::channels
