// Another computer's thumbnail answers as this computer reads them: the LAN reply of its
// "/thumbnail" endpoint, and the metadata, payload and digest of a peer-to-peer batch.
#include "application/remote_files/remote_thumbnail_answers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "domain/thumbnails/shared_thumbnail.h"
#include "tests/support/jpeg_segments.h"

namespace velmora::remote_thumbnail_answers_test {

using namespace testing_support;

const QByteArray kJpeg = QByteArray::fromStdString(jpegBytes({jpegFrame(200, 150)}));
const QByteArray kSmall = QByteArray::fromStdString(jpegBytes({jpegFrame(100, 100)}));

LanHttpReply head(int status, std::map<std::string, std::string> headers) {
  LanHttpReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  return reply;
}

// The reply's thumbnail after its head and body (in pieces of `piece` bytes); "refused" when
// the reader gave up on it on the way.
std::string outcome(const LanHttpReply& reply, const QByteArray& body, qsizetype piece = 65536) {
  LanThumbnailReply reader;
  try {
    reader.head(reply);
    for (qsizetype at = 0; at < body.size(); at += piece) {
      const QByteArray part = body.mid(at, piece);
      reader.chunk(std::span<const char>(part.constData(), static_cast<std::size_t>(part.size())));
    }
  } catch (const LanThumbnailRefused&) {
    return "refused";
  }
  const auto thumbnail = reader.thumbnail();
  if (!thumbnail) return "none";
  return *thumbnail == body ? "thumbnail" : "another body";
}

TEST(LanThumbnailReplyTest, OnlyASmallJpegOf200IsAThumbnail) {
  const QByteArray big = QByteArray::fromStdString(jpegBytes({jpegFrame(200, 150)}, 70000));
  const QByteArray limit = QByteArray::fromStdString(jpegBytes({jpegFrame(200, 150)}, 65536));
  const std::string length = std::to_string(kJpeg.size());
  struct Case {
    const char* what;
    LanHttpReply reply;
    QByteArray body;
    qsizetype piece;
    const char* expected;
  };
  const Case cases[] = {
      {"a JPEG with its length", head(200, {{"content-type", "image/jpeg"}, {"content-length", length}}), kJpeg, 65536,
       "thumbnail"},
      {"no length, in small pieces", head(200, {{"content-type", "image/jpeg"}}), kJpeg, 7, "thumbnail"},
      {"a type with a parameter", head(200, {{"content-type", " Image/JPEG ; q=1"}}), kJpeg, 65536, "thumbnail"},
      {"exactly the limit", head(200, {{"content-type", "image/jpeg"}}), limit, 4096, "thumbnail"},
      {"image/png", head(200, {{"content-type", "image/png"}}), kJpeg, 65536, "refused"},
      {"no type", head(200, {}), kJpeg, 65536, "refused"},
      {"image/jpegx", head(200, {{"content-type", "image/jpegx"}}), kJpeg, 65536, "refused"},
      {"another status", head(203, {{"content-type", "image/jpeg"}}), kJpeg, 65536, "refused"},
      {"a declared 70,000 bytes", head(200, {{"content-type", "image/jpeg"}, {"content-length", "70000"}}), big, 65536,
       "refused"},
      {"70,000 bytes without a length", head(200, {{"content-type", "image/jpeg"}}), big, 16384, "refused"},
      {"a declared length that is wrong", head(200, {{"content-type", "image/jpeg"}, {"content-length", "10"}}), big,
       65536, "refused"},
      {"JPEG bytes that fail the rule", head(200, {{"content-type", "image/jpeg"}}),
       QByteArray::fromStdString(jpegBytes({jpegFrame(480, 270)})), 65536, "none"},
      {"an empty body", head(200, {{"content-type", "image/jpeg"}, {"content-length", "0"}}), QByteArray(), 65536,
       "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.reply, c.body, c.piece), c.expected) << c.what;
}

TEST(LanThumbnailReplyTest, ABodyBeforeAnAcceptedHeadIsRefused) {
  LanThumbnailReply reader;
  EXPECT_THROW(reader.chunk(std::span<const char>(kJpeg.constData(), 4)), LanThumbnailRefused);
  EXPECT_FALSE(reader.thumbnail());
}

std::string digest(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(P2PThumbnailBatchTest, SizesAreOneIntegerWithinTheLimitPerFile) {
  struct Case {
    const char* meta;
    std::size_t files;
    std::optional<std::vector<std::int64_t>> sizes;
  };
  const Case cases[] = {
      {R"({"sizes":[10,0,65536]})", 3, std::vector<std::int64_t>{10, 0, 65536}},
      {R"({"sizes":[10,0]})", 3, std::nullopt},  // one size fewer
      {R"({"sizes":[10,0,1,2]})", 3, std::nullopt},
      {R"({"sizes":[65537]})", 1, std::nullopt},
      {R"({"sizes":[-1]})", 1, std::nullopt},
      {R"({"sizes":[1.5]})", 1, std::nullopt},
      {R"({"sizes":["10"]})", 1, std::nullopt},
      {R"({"sizes":[18446744073709551615]})", 1, std::nullopt},
      {R"({"sizes":{"a":1}})", 1, std::nullopt},
      {R"({})", 0, std::nullopt},
      {R"({"sizes":[]})", 0, std::vector<std::int64_t>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(p2pThumbnailSizes(P2PJson::parse(c.meta), c.files), c.sizes) << c.meta;
}

TEST(P2PThumbnailBatchTest, PiecesNeedMatchingTotalsAndDigest) {
  const QByteArray payload = kJpeg + kSmall;
  const std::vector<std::int64_t> sizes{kJpeg.size(), 0, kSmall.size()};
  const P2PJson meta{{"type", "thumbnail_meta"}, {"bytes", payload.size()}};
  const P2PJson done{{"type", "done"}, {"sha256", digest(payload)}};

  const auto pieces = p2pThumbnailPieces(meta, sizes, payload, done);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0], kJpeg);
  EXPECT_FALSE((*pieces)[1]);  // listed as 0: no thumbnail, the batch still holds
  EXPECT_EQ((*pieces)[2], kSmall);

  // A piece that is not a thumbnail is dropped alone.
  const QByteArray junk(40, 'j');
  const QByteArray mixed = kJpeg + junk;
  const auto kept = p2pThumbnailPieces(P2PJson{{"bytes", mixed.size()}}, {kJpeg.size(), junk.size()}, mixed,
                                       P2PJson{{"sha256", digest(mixed)}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0], kJpeg);
  EXPECT_FALSE((*kept)[1]);

  struct Case {
    const char* what;
    P2PJson meta;
    QByteArray payload;
    P2PJson done;
  };
  const Case refused[] = {
      {"bytes declared otherwise", P2PJson{{"bytes", payload.size() + 1}}, payload, done},
      {"no bytes declared", P2PJson{{"type", "thumbnail_meta"}}, payload, done},
      {"a payload one byte short", meta, payload.left(payload.size() - 1), done},
      {"a payload one byte long", meta, payload + 'x', done},
      {"another digest", meta, payload, P2PJson{{"sha256", digest(kJpeg)}}},
      {"an upper-case digest", meta, payload,
       P2PJson{{"sha256", QByteArray::fromStdString(digest(payload)).toUpper().toStdString()}}},
      {"no digest", meta, payload, P2PJson{{"type", "done"}}},
      {"a digest that is no text", meta, payload, P2PJson{{"sha256", 1}}},
  };
  for (const Case& c : refused) EXPECT_FALSE(p2pThumbnailPieces(c.meta, sizes, c.payload, c.done)) << c.what;
}

}  // namespace velmora::remote_thumbnail_answers_test
