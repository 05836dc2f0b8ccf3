// The thumbnail rules every road shares: file kinds, the JPEG acceptance rule, cache keys,
// revision matching, ISO times and the job of a pool item.
#include "domain/thumbnails/shared_thumbnail.h"

#include <gtest/gtest.h>

#include "domain/time/iso_time.h"
#include "tests/support/jpeg_segments.h"

namespace velmora {
namespace {

using namespace testing_support;

TEST(SharedThumbnailKindTest, ExtensionsAndTransportStreams) {
  struct Case {
    const char* name;
    std::optional<std::string_view> mime;
    std::optional<SharedThumbnailKind> kind;
  };
  const Case cases[] = {
      {"a/b/photo.JPEG", std::nullopt, SharedThumbnailKind::image},
      {"x.heic", std::nullopt, SharedThumbnailKind::image},
      {"clip.M4V", std::nullopt, SharedThumbnailKind::video},
      {"CLIP.TS", std::nullopt, SharedThumbnailKind::video},
      {"clip.ts", "", SharedThumbnailKind::video},
      {"clip.ts", "text/plain", std::nullopt},
      {"clip.ts", "video/mp2t", SharedThumbnailKind::video},
      {"clip.ts", "application/octet-stream", SharedThumbnailKind::video},
      {"clip.mp4", "text/plain", SharedThumbnailKind::video},  // the MIME type counts for .ts only
      {".jpg", std::nullopt, std::nullopt},
      {"dir.jpg/README", std::nullopt, std::nullopt},
      {"noextension", std::nullopt, std::nullopt},
      {"notes.txt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sharedThumbnailKindOf(c.name, c.mime), c.kind) << c.name;
  EXPECT_STREQ(toString(SharedThumbnailKind::video), "SharedThumbnailKind.video");
}

TEST(ValidFileThumbnailTest, FramesSizesAndOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"240 x 240", jpegBytes({jpegFrame(240, 240)}), true},
      {"1 x 1 progressive", jpegBytes({jpegFrame(1, 1, 0xC2)}), true},
      {"extended", jpegBytes({jpegFrame(100, 50, 0xC1)}), true},
      {"241 x 10", jpegBytes({jpegFrame(241, 10)}), false},
      {"10 x 241", jpegBytes({jpegFrame(10, 241)}), false},
      {"width 0", jpegBytes({jpegFrame(0, 10)}), false},
      {"height 0", jpegBytes({jpegFrame(10, 0)}), false},
      {"precision 12", jpegBytes({jpegFrame(100, 100, 0xC0, 12)}), false},
      {"lossless frame skipped, later baseline decides", jpegBytes({jpegFrame(1000, 1000, 0xC3), jpegFrame(200, 100)}),
       true},
      {"lossless frame alone", jpegBytes({jpegFrame(100, 100, 0xC3), jpegScan()}), false},
      {"scan before any frame", jpegBytes({jpegScan(), jpegFrame(100, 100)}), false},
      {"first frame decides", jpegBytes({jpegFrame(300, 300), jpegFrame(100, 100)}), false},
      {"65,536 bytes", jpegBytes({jpegFrame(240, 160)}, 65536), true},
      {"65,537 bytes", jpegBytes({jpegFrame(240, 160)}, 65537), false},
      {"fill bytes before a marker", std::string("\xFF\xD8\xFF\xFF\xFF", 5) + jpegBytes({jpegFrame(8, 8)}).substr(3),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validFileThumbnail(QByteArray::fromStdString(c.bytes)), c.valid) << c.what;
    EXPECT_EQ(validFileThumbnail(std::string_view(c.bytes)), c.valid) << c.what;
  }
  EXPECT_EQ(jpegBytes({jpegFrame(240, 160)}, 65536).size(), 65536u);
  EXPECT_EQ(jpegBytes({jpegFrame(240, 160)}, 65537).size(), 65537u);
}

TEST(ValidFileThumbnailTest, TruncationsAndFraming) {
  const std::string good = jpegBytes({jpegFrame(16, 16)});
  // Nine bytes that start and end right.
  EXPECT_FALSE(validFileThumbnail(std::string_view("\xFF\xD8\xFF\xC0\x00\x02\x00\xFF\xD9", 9)));
  EXPECT_FALSE(validFileThumbnail(std::string_view()));
  // No end marker; no start marker.
  EXPECT_FALSE(validFileThumbnail(std::string_view(good).substr(0, good.size() - 1)));
  EXPECT_FALSE(validFileThumbnail(std::string(1, '\0') + good.substr(1)));
  // A frame header whose segment runs into the final two bytes: SOI, SOF of length 11 that
  // ends exactly at the EOI.
  std::string frame = std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11", 14);
  EXPECT_FALSE(validFileThumbnail(frame + std::string("\xFF\xD9", 2)));
  EXPECT_TRUE(validFileThumbnail(frame + std::string("\x00\x00\x00\xFF\xD9", 5)));
  // Length below 2; a segment not starting with FF.
  EXPECT_FALSE(validFileThumbnail(std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + std::string(10, '\0') + "\xFF\xD9"));
  EXPECT_FALSE(validFileThumbnail(std::string("\xFF\xD8\x00\xE0\x00\x02", 6) + std::string(10, '\0') + "\xFF\xD9"));
  // A frame header shorter than its fields.
  EXPECT_FALSE(validFileThumbnail(std::string("\xFF\xD8\xFF\xC0\x00\x07\x08\x00\x10\x00\x10", 11) +
                                  std::string(6, '\0') + "\xFF\xD9"));
}

TEST(ThumbnailKeyTest, NamesOneVersionOfOneFile) {
  const SharedThumbnailRevision r{1234, 1'700'000'000'123'456, QStringLiteral("photos/猫 \"1\".jpg")};
  const QString key = thumbnailKey("device-a", "share-1", r);
  // sha256sum of ["device-a","share-1","photos/猫 \"1\".jpg",1234,1700000000123456]: quotes
  // escaped, the CJK character as its UTF-8 bytes.
  EXPECT_EQ(key.toStdString(), "b6071f5e84e153aaccb216a786fb686c7610b21a98810253b39ab83a06274855");
  EXPECT_EQ(key.size(), 64);
  for (QChar c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  auto touched = r;
  touched.modifiedMicros += 1;
  auto resized = r;
  resized.bytes += 1;
  EXPECT_NE(thumbnailKey("device-a", "share-1", touched), key);
  EXPECT_NE(thumbnailKey("device-a", "share-1", resized), key);
  EXPECT_NE(thumbnailKey("device-b", "share-1", r), key);
  EXPECT_NE(thumbnailKey("device-a", "share-2", r), key);
  EXPECT_EQ(thumbnailKey("device-a", "share-1", r), key);
}

TEST(ThumbnailKeyTest, MatchesTheDigestOfTheCompactArray) {
  // echo -n '["d","s","a.jpg",1,2]' | sha256sum
  const SharedThumbnailRevision r{1, 2, QStringLiteral("a.jpg")};
  EXPECT_EQ(thumbnailKey("d", "s", r).toStdString(),
            "cca2db3d1f6e62b615963ab72e8011b922473ef99b620cf0a0dd9acc2e114af6");
}

TEST(ThumbnailRevisionTest, SizeAndMillisecondWindow) {
  const SharedThumbnailRevision r{100, 5'000'000, "a.jpg"};
  EXPECT_TRUE(matchesThumbnailRevision(r, 100, 5'000'000));
  EXPECT_TRUE(matchesThumbnailRevision(r, 100, 5'000'500));
  EXPECT_TRUE(matchesThumbnailRevision(r, 100, 4'999'001));
  EXPECT_FALSE(matchesThumbnailRevision(r, 100, 5'001'000));
  EXPECT_FALSE(matchesThumbnailRevision(r, 100, 4'999'000));
  EXPECT_FALSE(matchesThumbnailRevision(r, 100, 5'002'000));
  EXPECT_FALSE(matchesThumbnailRevision(r, 101, 5'000'000));
}

TEST(IsoMicrosTest, ZonesFractionsAndRefusals) {
  EXPECT_EQ(parseIsoMicros("1970-01-01T00:00:01.000002Z"), 1'000'002);
  EXPECT_EQ(parseIsoMicros("1970-01-01T00:00:01.5Z"), 1'500'000);
  EXPECT_EQ(parseIsoMicros("1970-01-01T00:00:01.123456789Z"), 1'123'456);
  EXPECT_EQ(parseIsoMicros("1970-01-01T08:00:00+08:00"), 0);
  EXPECT_EQ(parseIsoMicros("1970-01-01T00:00:00-0130"), 5'400'000'000);
  EXPECT_TRUE(parseIsoMicros("2026-12-01T10:00:00"));
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01T25:00:00Z",
                          "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00Zjunk", "1700000000"}) {
    EXPECT_FALSE(parseIsoMicros(bad)) << bad;
  }
}

// To the millisecond by cutting, as a file's own time is cut: never the next millisecond.
TEST(IsoMicrosTest, MillisecondsAreCutNotRounded) {
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"2025-12-17T19:33:20.982860Z", 1'766'000'000'982},
      {"2025-12-17T19:33:20.000500Z", 1'766'000'000'000},
      {"2025-12-17T19:33:20.999999Z", 1'766'000'000'999},
      {"2025-12-17T19:33:20Z", 1'766'000'000'000},
      {"1969-12-31T23:59:59.999500Z", -1},
      {"1969-12-31T23:59:59.000001Z", -1'000},
  };
  for (const auto& [text, millis] : cases) {
    const std::optional<QDateTime> at = parseIsoMillis(QString::fromLatin1(text));
    ASSERT_TRUE(at) << text;
    EXPECT_EQ(at->toMSecsSinceEpoch(), millis) << text;
  }
  EXPECT_FALSE(parseIsoMillis("2026-13-01T00:00:00Z"));
}

std::shared_ptr<ThumbnailPoolItem> remoteItem(const char* name, bool capability, bool hasTime) {
  auto item = std::make_shared<ThumbnailPoolItem>();
  item->key = "remote:1";
  item->name = name;
  item->device = ThumbnailPoolItem::Device{"dev-2", 7, "http://192.168.1.4:5000", capability};
  item->folder = {"share-x", 9};
  ThumbnailPoolItem::File file;
  file.relativePath = QStringLiteral("trip/") + name;
  file.parentPath = "trip";
  file.fileSize = 42;
  if (hasTime) file.modifiedAtMicros = 77;
  item->file = file;
  return item;
}

TEST(SharedThumbnailRequestTest, JobsOfPoolItems) {
  auto job = SharedThumbnailRequest::forItem(remoteItem("beach.mp4", true, true));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->path(), "trip/beach.mp4");
  EXPECT_EQ(job->parentPath(), "trip");
  EXPECT_EQ(job->revision().bytes, 42);
  EXPECT_EQ(job->revision().modifiedMicros, 77);
  EXPECT_EQ(job->revision().path, "trip/beach.mp4");

  EXPECT_FALSE(SharedThumbnailRequest::forItem(remoteItem("beach.mp4", false, true)));  // no capability
  EXPECT_FALSE(SharedThumbnailRequest::forItem(remoteItem("beach.mp4", true, false)));  // no time
  EXPECT_FALSE(SharedThumbnailRequest::forItem(remoteItem("notes.txt", true, true)));
  auto ts = remoteItem("clip.ts", true, true);
  std::const_pointer_cast<ThumbnailPoolItem>(ts)->file->mimeType = "text/plain";
  EXPECT_FALSE(SharedThumbnailRequest::forItem(ts));
  auto folder = remoteItem("album.jpg", true, true);
  folder->directory = true;
  EXPECT_FALSE(SharedThumbnailRequest::forItem(folder));

  // A local file share always qualifies; its path is the share's last component.
  auto local = std::make_shared<ThumbnailPoolItem>();
  local->name = "IMG_1.HEIC";
  SharedFolder share;
  share.entryKind = SharedEntryKind::file;
  share.localId = "s1";
  share.path = "/home/u/Pictures/IMG_1.HEIC";
  local->share = share;
  auto localJob = SharedThumbnailRequest::forItem(local);
  ASSERT_TRUE(localJob);
  EXPECT_EQ(localJob->path(), "IMG_1.HEIC");
  EXPECT_EQ(localJob->parentPath(), "");
}

TEST(ThumbnailRelayRequestTest, FieldsTypesAndIds) {
  const nlohmann::ordered_json good = {{"id", std::string(32, 'a')},
                                       {"folder_local_id", "s1"},
                                       {"path", "a/b.jpg"},
                                       {"file_size", 10},
                                       {"modified_at", "1970-01-01T00:00:01.000500Z"}};
  auto parsed = ThumbnailRelayRequest::fromEntity(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->expected().bytes, 10);
  EXPECT_EQ(parsed->expected().modifiedMicros, 1'000'500);
  EXPECT_EQ(parsed->expected().path, "a/b.jpg");
  struct Change {
    const char* key;
    nlohmann::ordered_json value;
  };
  const Change refused[] = {
      {"id", std::string(31, 'a')},
      {"id", std::string(33, 'a')},
      {"id", "A" + std::string(31, 'a')},
      {"id", 5},
      {"folder_local_id", nullptr},
      {"path", 3},
      {"file_size", "10"},
      {"file_size", 10.5},
      {"file_size", 18446744073709551615ull},
      {"modified_at", "soon"},
      {"modified_at", 1700000000},
  };
  for (const auto& c : refused) {
    auto entity = good;
    entity[c.key] = c.value;
    EXPECT_FALSE(ThumbnailRelayRequest::fromEntity(entity)) << c.key << " " << c.value.dump();
    entity.erase(c.key);
    EXPECT_FALSE(ThumbnailRelayRequest::fromEntity(entity)) << "without " << c.key;
  }
  EXPECT_FALSE(ThumbnailRelayRequest::fromEntity(nlohmann::ordered_json::array()));
}

}  // namespace
}  // namespace velmora
