// LAN tickets are untrusted query parameters: every malformed, forged, expired or over-reaching
// ticket gives nothing, and valid ones give exactly their claims.
#include "domain/lan/lan_ticket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>

#include "tests/support/lan_ticket_minter.h"

namespace velmora {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000'000;
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOldKey = "fedcba9876543210fedcba9876543210";

using test_tickets::signature;

std::string mintRaw(const std::string& body, const std::string& key = kKey) { return test_tickets::mintRaw(body, key); }
std::string mint(const json& claims, const std::string& key = kKey) { return mintRaw(claims.dump(), key); }

json fileClaims() { return {{"folder", "f1"}, {"path", "docs/a.txt"}, {"exp", kNow + 60'000}}; }

json uploadClaims() {
  return {{"task_id", 7},    {"folder_local_id", "f1"},     {"destination_path", "in"}, {"file_name", "a.bin"},
          {"file_size", 10}, {"conflict_policy", "rename"}, {"exp", kNow + 60'000},     {"sender_name", "Phone"}};
}

json archiveRead() {
  return {{"v", 1},           {"mode", "read"}, {"folder_local_id", "f1"}, {"prefix", "photos"},
          {"max_files", 100}, {"max_depth", 8}, {"max_bytes", 1'000'000},  {"exp", kNow + 60'000}};
}

json archiveWrite() {
  json j = archiveRead();
  j.erase("prefix");
  j["mode"] = "write";
  j.update({{"task_id", 3},
            {"root_name", "Album"},
            {"destination_path", "in/box"},
            {"total_bytes", 500},
            {"conflict_policy", "overwrite"},
            {"sender_name", "Phone"}});
  return j;
}

json thumbClaims() {
  return {{"v", 1}, {"mode", "thumbnail"}, {"folder_local_id", "f1"}, {"prefix", "photos"}, {"exp", kNow + 60'000}};
}

json with(json base, const std::string& key, json value) {
  if (value.is_discarded())
    base.erase(key);
  else
    base[key] = std::move(value);
  return base;
}
const json kAbsent = json::value_t::discarded;

TEST(LanTicket, FileTicketEnvelopeAndClaims) {
  const std::string valid = mint(fileClaims());
  const std::string payload = valid.substr(0, valid.find('.'));
  struct Case {
    const char* name;
    std::string ticket;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", valid, kKey, true},
      {"surrounding blanks", "  " + valid + "\n", kKey, true},
      {"mac with padding", valid + "=", kKey, true},
      {"key of the previous sharing run", valid, kOldKey, false},
      {"empty key", valid, "", false},
      {"blank ticket", "   ", kKey, false},
      {"no dot", payload, kKey, false},
      {"three parts", valid + ".x", kKey, false},
      {"mac one byte short", payload + "." + signature(kKey, payload, 31), kKey, false},
      {"mac not base64", payload + ".!!!!", kKey, false},
      {"payload swapped under old mac",
       mint(with(fileClaims(), "path", "other.txt")).substr(0, valid.find('.')) + valid.substr(valid.find('.')), kKey,
       false},
      {"expired", mint(with(fileClaims(), "exp", kNow - 1)), kKey, false},
      {"expires now", mint(with(fileClaims(), "exp", kNow)), kKey, false},
      {"no exp", mint(with(fileClaims(), "exp", kAbsent)), kKey, false},
      {"exp with fraction", mint(with(fileClaims(), "exp", double(kNow) + 5000.75)), kKey, true},
      {"exp as text", mint(with(fileClaims(), "exp", std::to_string(kNow + 60'000))), kKey, false},
      {"blank path", mint(with(fileClaims(), "path", "  ")), kKey, false},
      {"path as number", mint(with(fileClaims(), "path", 5)), kKey, false},
      // The file system would read the claim only up to the NUL, a file the ticket does not name.
      {"NUL in the path", mint(with(fileClaims(), "path", std::string("docs/a.txt\0.jpg", 15))), kKey, false},
      {"NUL in the folder", mint(with(fileClaims(), "folder", std::string("f1\0x", 4))), kKey, false},
      {"no folder", mint(with(fileClaims(), "folder", kAbsent)), kKey, false},
      {"claims an array", mint(json::array({1, 2})), kKey, false},
      {"not JSON", mintRaw("{\"folder\":"), kKey, false},
      {"ill-formed UTF-8", mintRaw("{\"folder\":\"\xff\",\"path\":\"a\",\"exp\":1900000000000}"), kKey, false},
  };
  for (const Case& c : cases) {
    auto claims = LanTransferTicketVerifier::verify(c.key, c.ticket, kNow);
    EXPECT_EQ(claims.has_value(), c.accepted) << c.name;
  }
  auto claims = LanTransferTicketVerifier::verify(kKey, valid, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->folder, "f1");
  EXPECT_EQ(claims->path, "docs/a.txt");
  EXPECT_EQ(claims->expiresAt, kNow + 60'000);
  EXPECT_EQ(
      LanTransferTicketVerifier::verify(kKey, mint(with(fileClaims(), "exp", double(kNow) + 5000.75)), kNow)->expiresAt,
      kNow + 5000);
  // A ticket of another kind carries no file claims.
  EXPECT_FALSE(LanTransferTicketVerifier::verify(kKey, mint(uploadClaims()), kNow));
}

TEST(LanTicket, UploadTicketRules) {
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    json claims;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", uploadClaims(), true},
      {"no task", with(uploadClaims(), "task_id", kAbsent), false},
      {"no folder outside the inbox", with(uploadClaims(), "folder_local_id", ""), false},
      {"inbox with a folder", with(with(uploadClaims(), "inbox", true), "sha256", hash), false},
      {"inbox without sha256",
       with(with(with(uploadClaims(), "inbox", true), "folder_local_id", ""), "destination_path", ""), false},
      {"inbox",
       with(with(with(with(uploadClaims(), "inbox", true), "folder_local_id", kAbsent), "destination_path", ""),
            "sha256", hash),
       true},
      {"name with slash", with(uploadClaims(), "file_name", "a/b"), false},
      {"name with backslash", with(uploadClaims(), "file_name", "a\\b"), false},
      {"blank name", with(uploadClaims(), "file_name", " "), false},
      {"NUL in the name", with(uploadClaims(), "file_name", std::string("a.bin\0.jpg", 10)), false},
      {"NUL in the destination", with(uploadClaims(), "destination_path", std::string("in\0/x", 5)), false},
      {"16 GiB", with(uploadClaims(), "file_size", 17179869184LL), true},
      {"over 16 GiB", with(uploadClaims(), "file_size", 17179869185LL), false},
      {"no size", with(uploadClaims(), "file_size", kAbsent), false},
      {"no policy", with(uploadClaims(), "conflict_policy", kAbsent), true},
      {"policy skip", with(uploadClaims(), "conflict_policy", "skip"), false},
      {"short hash", with(uploadClaims(), "sha256", std::string(63, 'a')), false},
      {"hash not hex", with(uploadClaims(), "sha256", std::string(63, 'a') + "g"), false},
      {"expired", with(uploadClaims(), "exp", kNow - 1), false},
      {"task as text", with(uploadClaims(), "task_id", "7"), false},
      {"sender as number", with(uploadClaims(), "sender_name", 1), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LanUploadTicketVerifier::verify(kKey, mint(c.claims), kNow).has_value(), c.accepted) << c.name;
  auto claims = LanUploadTicketVerifier::verify(kKey, mint(with(uploadClaims(), "conflict_policy", kAbsent)), kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->conflictPolicy, "ask");
  EXPECT_EQ(claims->taskId, 7);
  EXPECT_EQ(claims->fileSize, 10);
  EXPECT_EQ(claims->destinationPath, "in");
  EXPECT_EQ(claims->senderName, "Phone");
  EXPECT_FALSE(claims->inbox);
}

TEST(LanTicket, ArchiveTicketRules) {
  struct Case {
    const char* name;
    json claims;
    LanArchiveMode mode;
    bool accepted;
  };
  const auto R = LanArchiveMode::read;
  const auto W = LanArchiveMode::write;
  const Case cases[] = {
      {"read", archiveRead(), R, true},
      {"read ticket on the upload route", archiveRead(), W, false},
      {"write", archiveWrite(), W, true},
      {"write ticket on the read route", archiveWrite(), R, false},
      {"v 2", with(archiveRead(), "v", 2), R, false},
      {"v 1.0", with(archiveRead(), "v", 1.0), R, false},
      {"max_depth 33", with(archiveRead(), "max_depth", 33), R, false},
      {"max_files 0", with(archiveRead(), "max_files", 0), R, false},
      {"max_bytes over 32 GiB", with(archiveRead(), "max_bytes", 34359738369LL), R, false},
      {"max_files with fraction", with(archiveRead(), "max_files", 10.5), R, false},
      {"expired", with(archiveRead(), "exp", kNow), R, false},
      {"prefix deeper than max_depth", with(with(archiveRead(), "max_depth", 1), "prefix", "a/b"), R, false},
      {"prefix escaping", with(archiveRead(), "prefix", "../x"), R, false},
      {"no prefix", with(archiveRead(), "prefix", kAbsent), R, false},
      {"empty prefix", with(archiveRead(), "prefix", ""), R, true},
      {"folder id 129 long", with(archiveRead(), "folder_local_id", std::string(129, 'f')), R, false},
      {"inbox read", with(with(archiveRead(), "inbox", true), "folder_local_id", ""), R, false},
      {"inbox write with folder", with(archiveWrite(), "inbox", true), W, false},
      {"inbox write", with(with(with(archiveWrite(), "inbox", true), "folder_local_id", ""), "destination_path", ""), W,
       true},
      {"inbox write with destination", with(with(archiveWrite(), "inbox", true), "folder_local_id", ""), W, false},
      {"total over max_bytes", with(archiveWrite(), "total_bytes", 1'000'001), W, false},
      {"task 0", with(archiveWrite(), "task_id", 0), W, false},
      {"root name with slash", with(archiveWrite(), "root_name", "a/b"), W, false},
      {"policy skip", with(archiveWrite(), "conflict_policy", "skip"), W, false},
      {"sender as number", with(archiveWrite(), "sender_name", 5), W, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LanArchiveTicket::verify(mint(c.claims), kKey, c.mode, kNow).has_value(), c.accepted) << c.name;

  auto read = LanArchiveTicket::verify(mint(archiveRead()), kKey, R, kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->prefix, "photos");
  EXPECT_EQ(read->limits.maxDepth, 8);
  EXPECT_EQ(read->conflictPolicy, RemoteTransferConflictPolicy::ask);
  auto write = LanArchiveTicket::verify(mint(archiveWrite()), kKey, W, kNow);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->rootName, "Album");
  EXPECT_EQ(write->destinationPath, "in/box");
  EXPECT_EQ(write->taskId, 3);
  EXPECT_EQ(write->totalBytes, 500);
  EXPECT_EQ(write->conflictPolicy, RemoteTransferConflictPolicy::overwrite);
  EXPECT_EQ(write->senderName, "Phone");
  EXPECT_TRUE(write->prefix.empty());
}

TEST(LanTicket, EnvelopeBLengthAndSignature) {
  const std::string valid = mint(thumbClaims());
  const std::string payload = valid.substr(0, valid.find('.'));
  EXPECT_TRUE(LanThumbnailTicket::verify(valid, kKey, kNow));
  EXPECT_FALSE(LanThumbnailTicket::verify(valid, kOldKey, kNow));
  EXPECT_FALSE(LanThumbnailTicket::verify(payload + "." + signature(kKey, payload, 31), kKey, kNow));
  EXPECT_TRUE(LanThumbnailTicket::verify(valid + "=", kKey, kNow));
  EXPECT_FALSE(LanThumbnailTicket::verify(valid + "==", kKey, kNow));
  // Padded to exactly the limit the ticket is still read; one character more is refused unread.
  json padded = with(thumbClaims(), "pad", "");
  const std::size_t base = mint(padded).size();
  std::size_t pad = (12000 - base) * 3 / 4 - 8;
  while (mint(with(padded, "pad", std::string(pad, 'x'))).size() < 12000) ++pad;
  const std::string atLimit = mint(with(padded, "pad", std::string(pad, 'x')));
  ASSERT_GT(atLimit.size(), base);
  if (atLimit.size() == 12000) {
    EXPECT_TRUE(LanThumbnailTicket::verify(atLimit, kKey, kNow));
  }
  const std::string over = atLimit.size() == 12000 ? atLimit + "A" : atLimit;
  ASSERT_GT(over.size(), 12000u);
  EXPECT_FALSE(LanThumbnailTicket::verify(over, kKey, kNow));
  EXPECT_FALSE(LanArchiveTicket::verify(std::string(12001, 'A'), kKey, LanArchiveMode::read, kNow));
}

TEST(LanTicket, ThumbnailTicketRulesAndScope) {
  struct Case {
    const char* name;
    json claims;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", thumbClaims(), true},
      {"15 minutes ahead", with(thumbClaims(), "exp", kNow + 15 * 60'000), true},
      {"16 minutes ahead", with(thumbClaims(), "exp", kNow + 16 * 60'000), true},
      {"17 minutes ahead", with(thumbClaims(), "exp", kNow + 17 * 60'000), false},
      {"expired", with(thumbClaims(), "exp", kNow), false},
      {"mode read", with(thumbClaims(), "mode", "read"), false},
      {"v 2", with(thumbClaims(), "v", 2), false},
      {"no prefix", with(thumbClaims(), "prefix", kAbsent), false},
      {"empty folder id", with(thumbClaims(), "folder_local_id", ""), false},
      {"single path with prefix", with(thumbClaims(), "single_path", "a.jpg"), false},
      {"single path", with(with(thumbClaims(), "prefix", ""), "single_path", "a.jpg"), true},
      {"single path with folders", with(with(thumbClaims(), "prefix", ""), "single_path", "x/a.jpg"), false},
      {"exp as text", with(thumbClaims(), "exp", std::to_string(kNow + 1000)), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LanThumbnailTicket::verify(mint(c.claims), kKey, kNow).has_value(), c.accepted) << c.name;

  const auto media = [](std::string_view path) { return path.ends_with(".jpg") || path.ends_with(".mp4"); };
  auto folder = LanThumbnailTicket::verify(mint(thumbClaims()), kKey, kNow);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->allows("photos/a.jpg", media));
  EXPECT_TRUE(folder->allows("photos/b.mp4", media));
  EXPECT_FALSE(folder->allows("photos/sub/a.jpg", media));
  EXPECT_FALSE(folder->allows("photos/notes.txt", media));
  EXPECT_FALSE(folder->allows("a.jpg", media));
  EXPECT_FALSE(folder->allows("photos/../a.jpg", media));
  auto top = LanThumbnailTicket::verify(mint(with(thumbClaims(), "prefix", "")), kKey, kNow);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->allows("a.jpg", media));
  EXPECT_FALSE(top->allows("photos/a.jpg", media));
  auto single =
      LanThumbnailTicket::verify(mint(with(with(thumbClaims(), "prefix", ""), "single_path", "a.jpg")), kKey, kNow);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->allows("a.jpg", media));
  EXPECT_FALSE(single->allows("b.jpg", media));
}

}  // namespace
}  // namespace velmora
