#include "command_line.h"

#include <gtest/gtest.h>

namespace m1 {
namespace {

TEST(CommandLine, FieldsAndStatusTable) {
  struct Case {
    const char* line;
    ParseStatus status;
    const char* kind;
    uint64_t generation;
    int32_t index;
    std::string label;
    std::string body;
  };
  const Case cases[] = {
      {"offer 3 0 - 763d30", ParseStatus::Ok, "offer", 3, 0, "", "v=0"},
      {"candidate 2 1 30 6162\r", ParseStatus::Ok, "candidate", 2, 1, "0", "ab"},
      {"control 0 0 - 4A4b", ParseStatus::Ok, "control", 0, 0, "", "JK"},
      {"  ready\t5  0 -   -  extra fields", ParseStatus::Ok, "ready", 5, 0, "", ""},
      {"candidate 1 -2147483648 - -", ParseStatus::Ok, "candidate", 1, -2147483648, "", ""},
      {"x 18446744073709551615 2147483647 - -", ParseStatus::Ok, "x", 18446744073709551615ULL, 2147483647, "", ""},
      {"auth", ParseStatus::Auth, "auth", 0, 0, "", ""},
      {"auth token-with anything", ParseStatus::Auth, "auth", 0, 0, "", ""},
      {"", ParseStatus::Blank, "", 0, 0, "", ""},
      {"   \t \r", ParseStatus::Blank, "", 0, 0, "", ""},
      {"bye", ParseStatus::MissingField, "bye", 0, 0, "", ""},
      {"offer 1 0 -", ParseStatus::MissingField, "offer", 0, 0, "", ""},
      {"offer x 0 - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer +1 0 - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 18446744073709551616 0 - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 1 2147483648 - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 1 -2147483649 - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 1 1a - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 1 - - -", ParseStatus::BadNumber, "offer", 0, 0, "", ""},
      {"offer 1 0 - abc", ParseStatus::BadHex, "offer", 1, 0, "", ""},
      {"offer 1 0 zz -", ParseStatus::BadHex, "offer", 1, 0, "", ""},
      {"offer 1 0 - 0g", ParseStatus::BadHex, "offer", 1, 0, "", ""},
      {"offer 1 0 -- -", ParseStatus::BadHex, "offer", 1, 0, "", ""},
      // "bye" ends the loop before its label and body are decoded.
      {"bye 0 0 zz zzz", ParseStatus::Ok, "bye", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_command_line(c.line);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.command.kind, c.kind);
    if (c.status == ParseStatus::Ok) {
      EXPECT_EQ(parsed.command.generation, c.generation);
      EXPECT_EQ(parsed.command.index, c.index);
      EXPECT_EQ(parsed.command.label, c.label);
      EXPECT_EQ(parsed.command.body, c.body);
    }
  }
}

TEST(CommandLine, HexRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex = encode_hex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(decode_hex_field(hex), all);
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(decode_hex_field(upper), all);
  EXPECT_EQ(encode_hex(""), "");
}

}  // namespace
}  // namespace m1
