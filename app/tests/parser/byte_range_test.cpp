// The "range" header comes from any device on the network: every header either names one
// satisfiable range or fails with the message the server turns into 416.
#include "domain/lan/byte_range.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace velmora {
namespace {

TEST(LanByteRangeParser, AcceptedRanges) {
  struct Case {
    std::optional<std::string> header;
    std::int64_t size;
    std::optional<LanByteRange> range;
  };
  const Case cases[] = {
      {std::nullopt, 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"   ", 0, std::nullopt},
      {"bytes=0-", 1000, LanByteRange{0, 999}},
      {"bytes=0-0", 1, LanByteRange{0, 0}},
      {"bytes=10-19", 1000, LanByteRange{10, 19}},
      {"bytes= 10 - 19 ", 1000, LanByteRange{10, 19}},
      {"bytes=100-999999", 1000, LanByteRange{100, 999}},
      {"bytes=999-", 1000, LanByteRange{999, 999}},
      {"bytes=-500", 300, LanByteRange{0, 299}},
      {"bytes=-1", 300, LanByteRange{299, 299}},
      {"bytes=-100", 300, LanByteRange{200, 299}},
      {"bytes=+5-+6", 300, LanByteRange{5, 6}},
  };
  for (const Case& c : cases) {
    const std::string label = c.header.value_or("<none>");
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(LanByteRangeParser::parse(header, c.size), c.range) << label;
  }
}

TEST(LanByteRangeParser, RefusedRangesNameTheirFault) {
  struct Case {
    std::string header;
    std::int64_t size;
    std::string message;
  };
  const Case cases[] = {
      {"bytes=0-", 0, "invalid range"},  // an empty file has no satisfiable range
      {"bytes=-5", 0, "invalid range"},
      {"items=0-5", 1000, "invalid range"},
      {"Bytes=0-5", 1000, "invalid range"},
      {" bytes=0-5", 1000, "invalid range"},
      {"bytes=5", 1000, "invalid range"},
      {"bytes=0-1,5-9", 1000, "multiple ranges"},
      {"bytes=0-1, 5-", 1000, "multiple ranges"},
      {"bytes=-0", 300, "invalid suffix range"},
      {"bytes=-", 300, "invalid suffix range"},
      {"bytes=-x", 300, "invalid suffix range"},
      {"bytes=--5", 300, "invalid suffix range"},
      {"bytes=1000-", 1000, "range start out of bounds"},
      {"bytes=x-5", 1000, "range start out of bounds"},
      {"bytes=1.5-5", 1000, "range start out of bounds"},
      {"bytes=99999999999999999999-", 1000, "range start out of bounds"},
      {"bytes=100-50", 1000, "range end out of bounds"},
      {"bytes=5--3", 1000, "range end out of bounds"},
      {"bytes=5-x", 1000, "range end out of bounds"},
      {"bytes=0-99999999999999999999", 1000, "range end out of bounds"},
  };
  for (const Case& c : cases) {
    try {
      LanByteRangeParser::parse(c.header, c.size);
      ADD_FAILURE() << c.header << " was accepted";
    } catch (const LanByteRangeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.header;
    }
  }
}

TEST(LanByteRangeParser, LargeFiles) {
  const std::int64_t size = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(LanByteRangeParser::parse("bytes=-9223372036854775807", size), (LanByteRange{0, size - 1}));
  EXPECT_EQ(LanByteRangeParser::parse("bytes=9223372036854775806-", size), (LanByteRange{size - 1, size - 1}));
  EXPECT_EQ(LanByteRangeParser::parse("bytes=0-", 2147483648LL * 3)->length(), 2147483648LL * 3);
}

}  // namespace
}  // namespace velmora
