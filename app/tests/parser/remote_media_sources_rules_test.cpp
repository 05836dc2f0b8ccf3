// The two texts a media preview reads from another device: the LAN file server's tag of the file
// (size and modification time, held against the listing) and the expiry inside a LAN ticket.
// Both come from the network; anything but the exact forms gives nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "application/remote_files/remote_media_sources.h"
#include "tests/support/lan_ticket_minter.h"

namespace velmora {
namespace {

using test_tickets::base64Url;

std::string text(const std::optional<LanMediaRevision>& revision) {
  if (!revision) return "no match";
  auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string("none"); };
  return number(revision->size) + " " + number(revision->modifiedMicros);
}

TEST(LanMediaRevisionTest, OnlyTheExactTagFormIsRead) {
  struct Case {
    const char* etag;
    const char* read;
  };
  const Case cases[] = {
      {R"("1048576-1700000000123456-9f86d081884c7d65")", "1048576 1700000000123456"},
      {R"("1048576-1700000000123456")", "1048576 1700000000123456"},  // no tail
      {R"("0-0")", "0 0"},
      {R"("10--5000")", "10 -5000"},  // a time before the epoch
      {R"("10--0-ab")", "10 0"},
      {R"("007-0012-00")", "7 12"},
      // Numbers past 64 bits are no numbers; the tag itself still matches.
      {R"("99999999999999999999-1")", "none 1"},
      {R"("1-9223372036854775807")", "1 9223372036854775807"},
      {R"("1--9223372036854775808")", "1 -9223372036854775808"},
      {R"("1-9223372036854775808")", "1 none"},
      {R"("1--9223372036854775809")", "1 none"},
      // Not the form.
      {R"(W/"10-5")", "no match"},
      {R"(10-5)", "no match"},
      {R"("10-5)", "no match"},
      {R"("10-5"x)", "no match"},
      {"\"10-5\"\n", "no match"},
      {"\"10-5\n\"", "no match"},
      {R"("10")", "no match"},
      {R"("-10-5")", "no match"},
      {R"("10-")", "no match"},
      {R"("10--")", "no match"},
      {R"("10-5-")", "no match"},
      {R"("10-5-AB")", "no match"},  // upper-case hex
      {R"("10-5-ab-cd")", "no match"},
      {R"("10-5-xyz")", "no match"},
      {R"("+10-5")", "no match"},
      {R"(" 10-5")", "no match"},
      {R"("10-5.0")", "no match"},
      {"\"\"", "no match"},
      {"\"", "no match"},
      {"", "no match"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(lanMediaRevision(c.etag)), c.read) << c.etag;
}

TEST(LanMediaRevisionTest, TheTagMustNameTheListedSizeAndTime) {
  constexpr std::int64_t kSize = 3'000'017;
  constexpr std::int64_t kMs = 1'700'000'000'123;
  struct Case {
    const char* name;
    const char* etag;
    std::optional<std::int64_t> modifiedMs;
    bool matches;
  };
  const Case cases[] = {
      {"same size and time", R"("3000017-1700000000123999-ab")", kMs, true},
      {"microseconds within the millisecond", R"("3000017-1700000000123000")", kMs, true},
      {"the next millisecond", R"("3000017-1700000000124000")", kMs, false},
      {"another size", R"("3000018-1700000000123000")", kMs, false},
      {"a size past 64 bits", R"("300001700000000000000-1700000000123000")", kMs, false},
      {"no listed time: the time is not compared", R"("3000017-5")", std::nullopt, true},
      {"a time past 64 bits is not compared", R"("3000017-99999999999999999999")", kMs, true},
      {"a time before the epoch, truncated toward zero", R"("3000017--1999")", -1, true},
      {"a time before the epoch, other millisecond", R"("3000017--2000")", -1, false},
      {"not the form", R"(W/"3000017-1700000000123000")", kMs, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lanMediaRevisionMatches(c.etag, kSize, c.modifiedMs), c.matches) << c.name;
}

// A ticket as the service mints it, with `claims` as its first part.
std::string ticketOf(const std::string& claims) {
  return base64Url(reinterpret_cast<const unsigned char*>(claims.data()), claims.size()) + ".c2lnbmF0dXJl";
}

TEST(LanMediaTicketExpiryTest, TheExpiryIsTheIntegerExpOfTheClaims) {
  struct Case {
    const char* name;
    std::string ticket;
    std::optional<std::int64_t> expiry;
  };
  const std::string minted =
      test_tickets::mint({{"folder", "f1"}, {"path", "a.mkv"}, {"exp", 1'800'000'060'000}}, test_tickets::kKey);
  // Every padding length: claims of 1, 2 and 3 bytes past a multiple of three.
  const Case cases[] = {
      {"a minted ticket", minted, 1'800'000'060'000},
      {"padding of two", ticketOf(R"({"exp":12})"), 12},
      {"padding of one", ticketOf(R"({"exp":123})"), 123},
      {"no padding", ticketOf(R"({"exp":1234})"), 1234},
      {"padding already there", "eyJleHAiOjEyfQ==.sig", 12},
      {"no signature part", base64Url(reinterpret_cast<const unsigned char*>(R"({"exp":5})"), 9), 5},
      {"negative", ticketOf(R"({"exp":-5})"), -5},
      {"the largest", ticketOf(R"({"exp":9223372036854775807})"), 9223372036854775807},
      {"past 64 bits", ticketOf(R"({"exp":9223372036854775808})"), std::nullopt},
      {"a fraction", ticketOf(R"({"exp":1.5})"), std::nullopt},
      {"an integral fraction", ticketOf(R"({"exp":12.0})"), std::nullopt},
      {"an exponent", ticketOf(R"({"exp":1e3})"), std::nullopt},
      {"a string", ticketOf(R"({"exp":"12"})"), std::nullopt},
      {"null", ticketOf(R"({"exp":null})"), std::nullopt},
      {"no exp", ticketOf(R"({"folder":"f1"})"), std::nullopt},
      {"nested", ticketOf(R"({"claims":{"exp":12}})"), std::nullopt},
      {"an array", ticketOf(R"([{"exp":12}])"), std::nullopt},
      {"not JSON", ticketOf("exp=12"), std::nullopt},
      {"trailing text", ticketOf(R"({"exp":12} x)"), std::nullopt},
      {"a byte-order mark", ticketOf("\xEF\xBB\xBF{\"exp\":12}"), std::nullopt},
      {"not UTF-8", ticketOf("{\"exp\":12,\"n\":\"\xC3\x28\"}"), std::nullopt},
      {"standard base64 letters", "eyJleHAiOjEyfQ+/.sig", std::nullopt},
      {"one letter too many", "eyJleHAiOjEyfQa.sig", std::nullopt},
      {"padding inside", "ey=JleHAiOjEyfQ.sig", std::nullopt},
      {"empty first part", ".sig", std::nullopt},
      {"empty", "", std::nullopt},
      {"deep", ticketOf(std::string(5000, '[') + std::string(5000, ']')), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lanMediaTicketExpiry(c.ticket), c.expiry) << c.name;
}

}  // namespace
}  // namespace velmora
