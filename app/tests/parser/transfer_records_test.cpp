// Readers of service records in untrusted replies: wrong types and absent keys never fail and
// give the documented defaults.
#include "domain/transfers/transfer_records.h"

#include <gtest/gtest.h>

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

TEST(TransferRecords, ControllerLabels) {
  EXPECT_EQ(formatRemoteControllerLabel(" id ", " Pixel ", " Ann "), QStringLiteral("Ann的 Pixel"));
  EXPECT_EQ(formatRemoteControllerLabel("id", "", "Ann"), "Ann");
  EXPECT_EQ(formatRemoteControllerLabel("id", "Pixel", " "), "Pixel");
  EXPECT_EQ(formatRemoteControllerLabel("id", "", ""), "id");
  EXPECT_EQ(formatRemoteControllerLabel("", "", ""), QStringLiteral("手机"));
}

}  // namespace
}  // namespace velmora
