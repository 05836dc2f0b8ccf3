// The LAN file server's readers of request bytes: the four ticket verifiers and the range
// header. The first byte picks the reader. Tickets are tried twice: as the bytes are, and with
// the bytes as the claims of a ticket signed with the right key, so the claim checks are
// reached. Checks: an accepted ticket is never expired and never longer than the verifiers
// look at, every verifier answers the same bytes the same way, and a served range lies inside
// the file.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the ticket tests' claims and ranges and exits.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/lan/byte_range.h"
#include "domain/lan/lan_ticket.h"
#include "fuzz_support.h"
#include "tests/support/lan_ticket_minter.h"

using namespace velmora;
using velmora::fuzz::check;
using json = nlohmann::json;

namespace {

enum Reader : std::uint8_t { kTicket, kClaims, kRange, kReaders };

const std::string kKey = "lan-access-key-for-fuzzing";
constexpr std::int64_t kNow = 1'800'000'000'000;

void verifyAll(const std::string& ticket) {
  const auto transfer = LanTransferTicketVerifier::verify(kKey, ticket, kNow);
  const auto upload = LanUploadTicketVerifier::verify(kKey, ticket, kNow);
  const auto read = LanArchiveTicket::verify(ticket, kKey, LanArchiveMode::read, kNow);
  const auto write = LanArchiveTicket::verify(ticket, kKey, LanArchiveMode::write, kNow);
  const auto thumb = LanThumbnailTicket::verify(ticket, kKey, kNow);
  if (transfer)
    check(transfer->expiresAt > kNow && !transfer->path.empty(), "an expired or pathless transfer ticket passed");
  if (upload) check(upload->expiresAt > kNow && upload->fileSize >= 0, "an expired upload ticket passed");
  check(!(read && write), "one archive ticket passed for both reading and writing");
  for (const auto* t : {read ? &*read : nullptr, write ? &*write : nullptr}) {
    if (!t) continue;
    check(t->limits.maxFiles >= 1 && t->limits.maxFiles <= 10000 && t->limits.maxDepth >= 1 &&
              t->limits.maxDepth <= 32 && t->limits.maxBytes >= 0 && t->totalBytes <= t->limits.maxBytes,
          "an archive ticket passed with limits out of their bounds");
  }
  if (read || write || thumb) check(ticket.size() <= kLanTicketMaxLength, "an over-long ticket passed");
  if (thumb) {
    (void)thumb->allows(thumb->singlePath.empty() ? thumb->prefix + "/a.jpg" : thumb->singlePath,
                        [](std::string_view) { return true; });
  }
  // The verifiers hold no state: the same bytes get the same answer.
  check(LanTransferTicketVerifier::verify(kKey, ticket, kNow).has_value() == transfer.has_value(),
        "a verifier answered the same ticket differently");
  // Any other key refuses every ticket.
  check(!LanTransferTicketVerifier::verify(kKey + "x", ticket, kNow) &&
            !LanThumbnailTicket::verify(ticket, kKey + "x", kNow),
        "a ticket passed under another key");
}

void range(const std::string& bytes) {
  if (bytes.size() < 8) return;
  std::int64_t size = 0;
  for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[i]);
  if (size < 0) size = -(size + 1);
  const std::string header = bytes.substr(8);
  std::optional<LanByteRange> parsed;
  try {
    parsed = LanByteRangeParser::parse(header, size);
  } catch (const LanByteRangeError&) {
    return;
  }
  if (!parsed) return;
  check(0 <= parsed->start && parsed->start <= parsed->end && parsed->end < size,
        "a range outside the file was accepted");
  check(parsed->length() >= 1 && parsed->length() <= size, "a range of impossible length was accepted");
}

std::string sizePrefix(std::int64_t size) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff));
  return out;
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const json file = {{"folder", "f1"}, {"path", "docs/a.txt"}, {"exp", kNow + 60'000}};
  const json upload = {
      {"task_id", 7},   {"folder_local_id", "f1"},        {"destination_path", "in"},    {"file_name", "a.bin"},
      {"file_size", 5}, {"sha256", std::string(64, 'a')}, {"conflict_policy", "rename"}, {"exp", kNow + 60'000},
      {"inbox", true},  {"sender_name", "phone"}};
  const json archive = {{"v", 1},
                        {"mode", "read"},
                        {"folder_local_id", "f1"},
                        {"prefix", "docs"},
                        {"root_name", "docs"},
                        {"task_id", 3},
                        {"total_bytes", 10},
                        {"max_files", 100},
                        {"max_depth", 8},
                        {"max_bytes", 1000},
                        {"exp", kNow + 60'000}};
  json archiveWrite = archive;
  archiveWrite["mode"] = "write";
  archiveWrite["destination_path"] = "in";
  archiveWrite["conflict_policy"] = "ask";
  const json thumb = {
      {"v", 1}, {"mode", "thumbnail"}, {"folder_local_id", "f1"}, {"prefix", "pics"}, {"exp", kNow + 60'000}};
  for (const json& claims : {file, upload, archive, archiveWrite, thumb}) {
    seeds.add(kTicket, test_tickets::mint(claims, kKey));
    seeds.add(kClaims, claims.dump());
  }
  seeds.add(kClaims, R"({"folder":"f","path":"a","exp":1800000005000.75})");
  seeds.add(kClaims, "{\"folder\":\"\xff\",\"path\":\"a\",\"exp\":1900000000000}");
  seeds.add(kTicket, "e30.AAAA");
  for (const char* header : {"bytes=0-", "bytes=0-99", "bytes=-5", "bytes=5-2", "bytes=0-1,3-4",
                             "bytes=99999999999999999999-", " bytes = 1 - 2 ", "items=0-1", ""}) {
    seeds.add(kRange, sizePrefix(100) + header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {
      verifyAll, [](const std::string& claims) { verifyAll(test_tickets::mintRaw(claims, kKey)); }, range};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
