// Readers of service records in untrusted replies: wrong types and absent keys never fail and
// give the documented defaults.
#include "domain/transfers/transfer_records.h"

#include <gtest/gtest.h>
#include <limits>

#include "application/remote_desktop/remote_host_request_coordinator.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;

TEST(TransferRecords, WrongTypesGiveDefaults) {
  const std::vector<ordered_json> odd = {
      ordered_json::object(),
      ordered_json::array(),
      nullptr,
      5,
      "text",
      {{"id", "x"},
       {"status", 3},
       {"mobile_candidates", "m"},
       {"source_size", 1.5},
       {"range", 1},
       {"source_modified_at", "yesterday"},
       {"folder_id", {1}},
       {"file_size", "0x10"}},
  };
  for (const auto& json : odd) {
    ComputerP2PSession p = ComputerP2PSession::fromJson(json);
    EXPECT_EQ(p.status, "pending") << json.dump();
    EXPECT_FALSE(p.range);
    EXPECT_FALSE(p.sourceSize);
    EXPECT_FALSE(p.sourceModifiedAt);
    EXPECT_TRUE(p.mobileCandidates.isEmpty());
    ComputerFileRequest r = ComputerFileRequest::fromJson(json);
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.transferState, "pending");
    EXPECT_EQ(r.folderId, 0);
    RemoteHostSession s = RemoteHostSession::fromPendingJson(json, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    EXPECT_EQ(s.requestedAt, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
  }
  EXPECT_EQ(ComputerFileRequest::fromJson({{"file_size", "0x10"}}).fileSize, 16);
}

TEST(TransferRecords, PendingSessionFields) {
  RemoteHostSession s = RemoteHostSession::fromPendingJson(
      {{"id", 12.0}, {"status", "approved"}, {"challenge", 77}, {"session_kind", "PERIPHERAL"}}, QDateTime());
  EXPECT_EQ(s.status, RemoteHostSessionStatus::approved);
  EXPECT_EQ(s.id, 12);
  EXPECT_EQ(s.challenge, "77");
  EXPECT_EQ(s.sessionKind, "desktop");
  EXPECT_FALSE(s.nativeRtc);
}

// Ids of untrusted records: whole numbers within 64 bits or nothing, never a wrapped value.
TEST(TransferRecords, LooseIntegers) {
  const std::pair<ordered_json, std::optional<std::int64_t>> cases[] = {
      {12, 12},
      {-3, -3},
      {12.9, 12},
      {-12.9, -12},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {" 4", std::nullopt},
      {"4x", std::nullopt},
      {"", std::nullopt},
      {9223372036854775807LL, INT64_MAX},
      {18446744073709551615ULL, std::nullopt},
      {9.3e18, std::nullopt},
      {-9.3e18, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {ordered_json::array({1}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(looseJsonInteger(value), expected) << value.dump();
    if (!value.is_string()) {
      EXPECT_EQ(truncatedJsonInteger(value), expected) << value.dump();
    }
  }
  EXPECT_EQ(truncatedJsonInteger("42"), std::nullopt);
}

TEST(TransferRecords, ControllerLabels) {
  EXPECT_EQ(formatRemoteControllerLabel(" id ", " Pixel ", " Ann "), QStringLiteral("Ann的 Pixel"));
  EXPECT_EQ(formatRemoteControllerLabel("id", "", "Ann"), "Ann");
  EXPECT_EQ(formatRemoteControllerLabel("id", "Pixel", " "), "Pixel");
  EXPECT_EQ(formatRemoteControllerLabel("id", "", ""), "id");
  EXPECT_EQ(formatRemoteControllerLabel("", "", ""), QStringLiteral("手机"));
}

}  // namespace
}  // namespace velmora
