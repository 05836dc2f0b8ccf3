#include "transport/p2p/p2p_wire_format.h"

#include <gtest/gtest.h>

#include "application/p2p/p2p_thumbnail_batch.h"
#include "core/clock.h"
#include "files/shared_transfer_names.h"

namespace velmora {
namespace {

TEST(P2PWireFormat, LabelFollowsRangeThenThumbnailThenFile) {
  struct Case {
    bool range, thumbnail, archive;
    std::string label;
  } cases[] = {
      {true, true, false, "p2p_range_v1"},         {true, false, false, "p2p_range_v1"},
      {false, true, false, "warehouse-thumbnail"}, {false, false, true, "warehouse-file"},
      {false, false, false, "warehouse-file"},
  };
  for (const auto& c : cases) {
    ComputerP2PSession s;
    s.range = c.range;
    s.thumbnail = c.thumbnail;
    s.archive = c.archive;
    EXPECT_EQ(p2pChannelLabel(s), c.label) << c.range << c.thumbnail << c.archive;
  }
}

TEST(P2PWireFormat, ControlMessagesAreObjectsWithinSizeAndDepth) {
  const std::string deep = std::string(9, '[') + std::string(9, ']');
  const std::string nested = "{\"type\":\"x\",\"a\":" + std::string(7, '[') + std::string(7, ']') + "}";
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"type":"ack","bytes":0})", true},
      {R"([1,2])", false},
      {R"("ack")", false},
      {R"({"type":)", false},
      {"{\"type\":\"ack\"}\x01", false},
      {"{\"a\":" + deep + "}", false},
      {nested, true},
      // Brackets inside strings do not count toward the depth.
      {"{\"type\":\"" + std::string(40, '[') + "\"}", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeP2PControl(c.text, 8192).has_value(), c.accepted) << c.text;
  const std::string big = "{\"type\":\"" + std::string(8200, 'a') + "\"}";
  EXPECT_FALSE(decodeP2PControl(big, p2p::kSenderControlLimit));
  EXPECT_TRUE(decodeP2PControl(big, p2p::kReceiverControlLimit));
}

// The longest legal thumbnail request: 16 entries in a folder 31 levels deep, every component of
// the longest length (255 bytes), the largest sizes and the longest times. The sender takes it
// whole; only what no request can be is refused.
TEST(P2PWireFormat, TheLargestLegalThumbnailRequestIsAccepted) {
  std::string prefix;
  for (int level = 0; level < 31; ++level) {
    if (!prefix.empty()) prefix += '/';
    prefix += std::string(255, static_cast<char>('a' + level % 26));
  }
  P2PJson entries = P2PJson::array();
  for (int i = 0; i < p2p::kMaxThumbnailEntries; ++i) {
    const std::string path = prefix + "/" + static_cast<char>('A' + i) + std::string(250, 'n') + ".jpg";
    ASSERT_EQ(path.size(), p2p::kMaxThumbnailPathBytes);
    ASSERT_TRUE(archivePath(path, 32));
    entries.push_back({{"path", path}, {"bytes", INT64_MAX}, {"mtime", "2026-12-17T09:33:03.123456789+05:30"}});
  }
  ASSERT_FALSE(archivePath(prefix + "/" + std::string(256, 'x'), 32)) << "no longer path is legal";
  const std::string text = P2PJson{{"type", "thumbnail_request"}, {"entries", entries}}.dump();
  EXPECT_EQ(text.size(), p2p::kLargestReceiverRequest);
  EXPECT_GT(text.size(), 65536u);
  const std::optional<P2PJson> decoded = decodeP2PControl(text, p2p::kReceiverControlLimit);
  ASSERT_TRUE(decoded);

  LanThumbnailTicket ticket;
  ticket.folderLocalId = "f1";
  ticket.prefix = prefix;
  ManualClock clock;
  P2PThumbnailBatch batch(
      ticket, [](P2PThumbnailEntry) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; }, clock);
  EXPECT_NO_THROW(EXPECT_TRUE(batch.accept("thumbnail_request", *decoded)));

  const std::string over = R"({"type":"x","pad":")" + std::string(p2p::kReceiverControlLimit, 'a') + R"("})";
  EXPECT_FALSE(decodeP2PControl(over, p2p::kReceiverControlLimit));
}

TEST(P2PWireFormat, AcknowledgementBytesAreNonNegativeIntegers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> bytes;
    bool flow2;
  } cases[] = {
      {R"({"type":"ack","bytes":0,"flow":2})", 0, true},
      {R"({"type":"ack","bytes":524288})", 524288, false},
      {R"({"type":"ack","bytes":-1})", std::nullopt, false},
      {R"({"type":"ack","bytes":1.5})", std::nullopt, false},
      {R"({"type":"ack","bytes":10.0})", std::nullopt, false},
      {R"({"type":"ack","bytes":"10"})", std::nullopt, false},
      {R"({"type":"ack"})", std::nullopt, false},
      {R"({"type":"ack","bytes":18446744073709551615})", std::nullopt, false},
      {R"({"type":"ack","bytes":5,"flow":"2"})", 5, false},
  };
  for (const auto& c : cases) {
    auto object = decodeP2PControl(c.text, 8192);
    ASSERT_TRUE(object) << c.text;
    auto ack = readP2PAck(*object);
    ASSERT_EQ(ack.has_value(), c.bytes.has_value()) << c.text;
    if (ack) {
      EXPECT_EQ(ack->bytes, *c.bytes);
      EXPECT_EQ(ack->flow2, c.flow2) << c.text;
    }
  }
}

TEST(P2PWireFormat, SenderMessagesKeepTheirKeyOrder) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
  EXPECT_EQ(
      encodeP2PControl(p2pFileMeta("a.mp4", 12, at, "video/mp4")),
      R"({"type":"meta","name":"a.mp4","size":12,"modified_at":"2023-11-14T22:13:20.123Z","mime":"video/mp4","flow":2})");
  EXPECT_EQ(encodeP2PControl(p2pArchiveMeta(3, 2, 100)),
            R"({"type":"archive_meta","version":1,"flow":2,"files":3,"dirs":2,"bytes":100})");
  EXPECT_EQ(encodeP2PControl(p2pThumbnailMeta(30, {10, 0, 20})),
            R"({"type":"thumbnail_meta","flow":2,"bytes":30,"sizes":[10,0,20]})");
  EXPECT_EQ(encodeP2PControl(p2pRangeMeta(9, 7)), R"({"type":"range_meta","size":9,"mtime":7,"flow":2})");
  EXPECT_EQ(encodeP2PControl(p2pArchiveDone("ab", 1, 2)), R"({"type":"done","sha256":"ab","files":1,"bytes":2})");
  EXPECT_EQ(encodeP2PControl(p2pError("坏了", true)), R"({"type":"error","message":"坏了","code":"source_changed"})");
  EXPECT_EQ(encodeP2PControl(p2pError("x", false)), R"({"type":"error","message":"x"})");
  EXPECT_EQ(p2pMimeType("clip.MP4"), "video/mp4");
  EXPECT_EQ(p2pMimeType("no-extension"), "application/octet-stream");
}

TEST(P2PWireFormat, RangeFrameIdIsBigEndian) {
  std::uint8_t bytes[4];
  writeRangeFrameId(bytes, 0x01020304u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  writeRangeFrameId(bytes, 4294967295u);
  EXPECT_EQ(readRangeFrameId(bytes), 4294967295u);
  EXPECT_EQ(p2p::kRangeFrameData, 49148u);
}

TEST(P2PWireFormat, CandidateTexts) {
  auto text = encodeIceCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", 0, QString("0"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})");
  EXPECT_FALSE(encodeIceCandidate("   ", 0, QString("0")));

  struct Case {
    QString text;
    bool readable;
    std::optional<int> index;
  } cases[] = {
      {*text, true, 0},
      {R"({"candidate":"c","sdpMLineIndex":1.9})", true, 1},
      {R"({"candidate":"c"})", true, std::nullopt},
      {R"({"candidate":3})", false, std::nullopt},
      {R"({"candidate":"c","sdpMid":0})", false, std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", false, std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":1e300})", false, std::nullopt},
      {"candidate:1 1 UDP", false, std::nullopt},
      {"[]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeIceCandidate(c.text);
    ASSERT_EQ(decoded.has_value(), c.readable) << c.text.toStdString();
    if (decoded) {
      EXPECT_EQ(decoded->sdpMLineIndex, c.index) << c.text.toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora
