// The media preview's readers of another device's texts: the LAN file server's tag of a media
// file, and the expiry inside a LAN ticket (as given, and with the bytes as the ticket's claims).
// The first byte picks the reader. Checks: a tag is read exactly when the one pattern matches it,
// its numbers are the decimal numbers it carries, and a match against a size agrees with the
// reading; a ticket's expiry depends on its first part alone and is the integer "exp" of the
// claims.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the tests and exits.

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "application/remote_files/remote_media_sources.h"
#include "core/json_depth.h"
#include "fuzz_support.h"
#include "tests/support/lan_ticket_minter.h"

using velmora::lanMediaRevision;
using velmora::lanMediaRevisionMatches;
using velmora::lanMediaTicketExpiry;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kTag, kTicket, kClaims, kReaders };

std::optional<std::int64_t> number(const std::string& digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void tag(const std::string& etag) {
  const std::optional<velmora::LanMediaRevision> revision = lanMediaRevision(etag);
  // The pattern as written, for texts short enough for the library's recursive matcher.
  if (etag.size() <= 256) {
    static const std::regex pattern(R"(^"([0-9]+)-(-?[0-9]+)(?:-[a-f0-9]+)?"$)");
    std::smatch found;
    const bool matches = std::regex_match(etag, found, pattern);
    check(matches == revision.has_value(), "the tag's reading disagrees with its pattern");
    if (matches) {
      check(revision->size == number(found[1].str()), "the tag's size is not the number it carries");
      check(revision->modifiedMicros == number(found[2].str()), "the tag's time is not the number it carries");
    }
  }
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{1048576}, revision && revision->size ? *revision->size : 7}) {
    check(lanMediaRevisionMatches(etag, size, std::nullopt) == (revision && revision->size == size),
          "a match without a time disagrees with the reading");
  }
  if (revision && revision->size && revision->modifiedMicros) {
    check(lanMediaRevisionMatches(etag, *revision->size, *revision->modifiedMicros / 1000),
          "a tag does not match its own size and time");
  }
}

void ticket(const std::string& text) {
  const std::optional<std::int64_t> expiry = lanMediaTicketExpiry(text);
  const std::string first = text.substr(0, text.find('.'));
  check(lanMediaTicketExpiry(first + ".other") == expiry, "a ticket's expiry depends on more than its first part");
}

// The bytes as the claims of a minted ticket: the expiry is what the claims' JSON says.
void claims(const std::string& json) {
  const std::string minted = test_tickets::mintRaw(json, "key");
  const std::optional<std::int64_t> expiry = lanMediaTicketExpiry(minted);
  std::optional<std::int64_t> expected;
  // Deeper claims are refused before they are parsed.
  if (velmora::jsonWithinDepth(json, 32) && json.rfind("\xEF\xBB\xBF", 0) != 0) {
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_object() && parsed.contains("exp")) {
      const nlohmann::json& exp = parsed["exp"];
      if (exp.is_number_unsigned() && exp.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        expected = static_cast<std::int64_t>(exp.get<std::uint64_t>());
      } else if (exp.is_number_integer() && !exp.is_number_unsigned()) {
        expected = exp.get<std::int64_t>();
      }
    }
    check(expiry == expected, "a ticket's expiry is not the integer exp of its claims");
  }
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* etag : {R"("1048576-1700000000123456-9f86d081884c7d65")", R"("1048576-1700000000123456")",
                           R"("10--5000")", R"("99999999999999999999-1")", R"("1--9223372036854775808")", R"(W/"10-5")",
                           R"("10-5-AB")", R"("10-5"x)", "\"10-5\"\n", R"("")"}) {
    seeds.add(kTag, etag);
  }
  const nlohmann::json file = {{"folder", "f1"}, {"path", "a.mkv"}, {"exp", 1'800'000'060'000}};
  seeds.add(kTicket, test_tickets::mint(file, test_tickets::kKey));
  seeds.add(kTicket, "eyJleHAiOjEyfQ==.sig");
  seeds.add(kTicket, ".sig");
  for (const char* json : {R"({"exp":12})", R"({"exp":-5})", R"({"exp":9223372036854775808})", R"({"exp":1.5})",
                           R"({"exp":"12"})", R"([{"exp":12}])", "\xEF\xBB\xBF{\"exp\":12}", "[[[[[[[[[[]]]]]]]]]]"}) {
    seeds.add(kClaims, json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {tag, ticket, claims};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
