#include "channels/argument_reader.h"

#include <gtest/gtest.h>

namespace velmora::channels {
namespace {

EncodableValue args() {
  EncodableMap map;
  map.emplace_back(EncodableValue("s"), EncodableValue("text"));
  map.emplace_back(EncodableValue("i32"), EncodableValue(int32_t{7}));
  map.emplace_back(EncodableValue("i64"), EncodableValue(int64_t{1} << 40));
  map.emplace_back(EncodableValue("b"), EncodableValue(true));
  map.emplace_back(EncodableValue("wrong"), EncodableValue(3.5));
  map.emplace_back(EncodableValue(int32_t{1}), EncodableValue("int key"));
  return EncodableValue(map);
}

TEST(ArgumentReader, SharedReadingRule) {
  EncodableValue a = args();
  EXPECT_EQ(readString(a, "s"), "text");
  EXPECT_EQ(readString(a, "i32"), "");
  EXPECT_EQ(readString(a, "missing"), "");
  EXPECT_EQ(readInt(a, "i32"), 7);
  EXPECT_EQ(readInt(a, "i64"), int64_t{1} << 40);
  EXPECT_EQ(readInt(a, "wrong"), 0);
  EXPECT_EQ(readInt(a, "s"), 0);
  EXPECT_TRUE(readBool(a, "b"));
  EXPECT_FALSE(readBool(a, "i32"));
  EXPECT_FALSE(readBool(a, "missing"));
  // Not a map at all: every member is absent.
  EXPECT_EQ(readString(EncodableValue("x"), "s"), "");
  EXPECT_EQ(readInt(EncodableValue(), "i32"), 0);
}

TEST(ArgumentReader, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  std::vector<Case> cases = {
      {"plain", true},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(validUtf8OrEmpty(c.text), c.valid ? c.text : std::string());
  }
}

}  // namespace
}  // namespace velmora::channels
