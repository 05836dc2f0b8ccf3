// The thumbnail source through the real file_thumbnail channel and its worker: cache first,
// single flight, the limit of four generations, expected versions, files changed meanwhile,
// invalidation, and the app's own fallback when the host does not answer in time.
#include "application/thumbnails/shared_thumbnail_source.h"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "common/temp_dir.h"
#include "core/clock.h"
#include "data/thumbnails/native_shared_thumbnail.h"
#include "data/thumbnails/thumbnail_image.h"
#include "qt_test_support.h"
#include "win_file_thumbnail.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

class HeldMaker : public host::ThumbnailMaker {
 public:
  QByteArray generate(const std::string& path) override {
    std::unique_lock lock(mutex);
    ++calls;
    open.wait(lock, [&] { return released; });
    return made(path);
  }
  QByteArray decodeImage(const std::string&) override { return {}; }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    open.notify_all();
  }
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // A thumbnail that tells the files apart: its width is the path's length.
  static QByteArray made(const std::string& path) {
    QImage image(QSize(static_cast<int>(path.size() % 200) + 10, 20), QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return *thumbnailOf(image, kHostJpegQualities);
  }

  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  int calls = 0;
};

QSize sizeOf(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader(&buffer).size();
}

class SharedThumbnailSourceTest : public ::testing::Test {
 protected:
  SharedThumbnailSourceTest() {
    fs::create_directories(dir / "share/sub");
    share.localId = "share-1";
    share.name = "share";
    share.path = QString::fromStdString((dir / "share").string());
    folders = {share};
    SensitiveLocations places;
    places.home = dir / "home";
    places.appData = dir / "home/.local/share/OrvaneAssistant";
    SharedThumbnailSource::Probes probes;
    probes.deviceId = [] { return QStringLiteral("device-1"); };
    probes.folders = [this] { return folders; };
    probes.scopeKey = [this] { return account; };
    source = std::make_unique<SharedThumbnailSource>(cache, probes, native.encoder(), SharedFileResolver(places));
  }
  ~SharedThumbnailSourceTest() override {
    maker->release();
    source.reset();
  }
  std::string file(const std::string& relative, const std::string& bytes = "not decodable by anyone") {
    testing_support::writeFile(dir / "share" / relative, bytes);
    return relative;
  }
  std::string picture(const std::string& relative, QSize size) {
    QImage image(size, QImage::Format_Mono);  // small files even for many pixels
    image.fill(1);
    EXPECT_TRUE(QImageWriter(QString::fromStdString((dir / "share" / relative).string()), "png").write(image));
    return relative;
  }
  QCoro::Task<std::optional<QByteArray>> resolve(const std::string& relative,
                                                 std::optional<SharedThumbnailRevision> expected = std::nullopt) {
    return source->resolve(share.localId, QString::fromStdString(relative), expected);
  }
  std::size_t cachedFiles() {
    const fs::path folder = dir / "cache" / SharedThumbnailCache::accountFolderName(account);
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  TempDir dir;
  ManualClock clock;
  channels::InProcessMessenger messengers;
  std::shared_ptr<HeldMaker> maker = std::make_shared<HeldMaker>();
  host::WinFileThumbnail host{messengers.hostSide(), maker};
  NativeSharedThumbnail native{messengers.appSide(), clock};
  SharedThumbnailCache cache{dir / "cache"};
  SharedFolder share;
  std::vector<SharedFolder> folders;
  QString account = QStringLiteral("prod:user-1:device-1");
  std::unique_ptr<SharedThumbnailSource> source;
};

TEST_F(SharedThumbnailSourceTest, OneGenerationPerFileVersionThenTheCache) {
  const std::string a = file("sub/a.jpg");
  auto first = resolve(a);
  auto second = resolve(a);
  ASSERT_TRUE(spinUntil([&] { return maker->callCount() == 1; }));
  maker->release();
  const auto one = awaitTask(std::move(first));
  const auto two = awaitTask(std::move(second));
  ASSERT_TRUE(one);
  EXPECT_EQ(one, two);
  EXPECT_EQ(*one, HeldMaker::made(fs::canonical(dir / "share" / a).string()));
  EXPECT_EQ(awaitTask(resolve(a)), one);  // from the disk cache
  EXPECT_EQ(maker->callCount(), 1);
  EXPECT_EQ(cachedFiles(), 1u);
}

TEST_F(SharedThumbnailSourceTest, AFifthGenerationIsRefusedWhileFourRun) {
  std::vector<QCoro::Task<std::optional<QByteArray>>> running;
  for (int i = 0; i < 4; ++i) running.push_back(resolve(file("f" + std::to_string(i) + ".jpg")));
  ASSERT_TRUE(spinUntil([&] { return source->runningGenerations() == 4; }));
  EXPECT_FALSE(awaitTask(resolve(file("f4.jpg"))));
  maker->release();
  for (auto& task : running) EXPECT_TRUE(awaitTask(std::move(task)));
  EXPECT_EQ(maker->callCount(), 4);
}

TEST_F(SharedThumbnailSourceTest, ExpectedVersionsWithinAMillisecond) {
  maker->release();
  const std::string a = file("a.jpg", "12345");
  struct timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "share/a.jpg").c_str(), times, 0), 0);
  const std::int64_t micros = 1'700'000'000'250'000;
  EXPECT_FALSE(awaitTask(resolve(a, SharedThumbnailRevision{5, micros + 2000, "a.jpg"})));
  EXPECT_FALSE(awaitTask(resolve(a, SharedThumbnailRevision{5, micros - 2000, "a.jpg"})));
  EXPECT_FALSE(awaitTask(resolve(a, SharedThumbnailRevision{6, micros, "a.jpg"})));
  EXPECT_EQ(maker->callCount(), 0);  // another version: the host is not even asked
  EXPECT_TRUE(awaitTask(resolve(a, SharedThumbnailRevision{5, micros + 500, "a.jpg"})));
}

TEST_F(SharedThumbnailSourceTest, AFileRewrittenDuringGenerationIsNeitherCachedNorReturned) {
  const std::string a = file("a.jpg", "first version");
  auto running = resolve(a);
  ASSERT_TRUE(spinUntil([&] { return maker->callCount() == 1; }));
  file("a.jpg", "second version, longer");
  maker->release();
  EXPECT_FALSE(awaitTask(std::move(running)));
  EXPECT_EQ(cachedFiles(), 0u);
}

TEST_F(SharedThumbnailSourceTest, InvalidateAndChangedSharesDropResultsUnderWay) {
  auto invalidated = resolve(file("a.jpg"));
  ASSERT_TRUE(spinUntil([&] { return maker->callCount() == 1; }));
  source->invalidate();
  auto moved = resolve(file("b.jpg"));
  auto signedOut = resolve(file("c.jpg"));
  ASSERT_TRUE(spinUntil([&] { return source->runningGenerations() == 3; }));
  folders[0].path = QString::fromStdString((dir / "elsewhere").string());
  maker->release();
  EXPECT_FALSE(awaitTask(std::move(invalidated)));
  EXPECT_FALSE(awaitTask(std::move(moved)));
  folders = {share};
  account.clear();
  EXPECT_FALSE(awaitTask(std::move(signedOut)));
}

TEST_F(SharedThumbnailSourceTest, ResolvesUnderWayWhenTheSourceGoesEndWithNothing) {
  auto running = resolve(file("a.jpg"));
  ASSERT_TRUE(spinUntil([&] { return maker->callCount() == 1; }));
  source.reset();
  maker->release();
  EXPECT_FALSE(awaitTask(std::move(running)));
  EXPECT_EQ(cachedFiles(), 0u);
}

TEST_F(SharedThumbnailSourceTest, NothingWithoutAccountShareOrKind) {
  maker->release();
  const std::string a = file("a.jpg");
  EXPECT_FALSE(awaitTask(source->resolve("no-such-share", "a.jpg")));
  EXPECT_FALSE(awaitTask(resolve(file("notes.txt"))));
  EXPECT_FALSE(awaitTask(resolve("sub")));             // a folder
  EXPECT_FALSE(awaitTask(resolve("../share/a.jpg")));  // out of the share
  fs::create_symlink(dir / "share/a.jpg", dir / "share/link.jpg");
  EXPECT_FALSE(awaitTask(resolve("link.jpg")));
  account.clear();
  EXPECT_FALSE(awaitTask(resolve(a)));
  EXPECT_FALSE(fs::exists(dir / "cache"));  // signed out: the disk is not touched
  EXPECT_EQ(maker->callCount(), 0);
}

TEST_F(SharedThumbnailSourceTest, AHostTimeOutGivesVideosNothingAndImagesTheFallback) {
  // The host takes the first job and never answers; later ones wait in its queue.
  const auto timedOut = [&](const std::string& relative) {
    const std::size_t before = host.pending();
    auto task = resolve(relative);
    EXPECT_TRUE(spinUntil([&] { return host.pending() == before + 1; }));
    clock.advance(NativeSharedThumbnail::kHostWait);
    return awaitTask(std::move(task), 30000);
  };
  EXPECT_FALSE(timedOut(file("clip.mp4")));
  const auto fits = timedOut(picture("fits.png", QSize(6000, 4000)));  // exactly 24,000,000 pixels
  ASSERT_TRUE(fits);
  EXPECT_EQ(sizeOf(*fits), QSize(240, 160));
  EXPECT_FALSE(timedOut(picture("huge.png", QSize(20000, 2000))));  // 40 million
  EXPECT_EQ(maker->callCount(), 1);
}

TEST(ImageFallbackTest, SizesOfTheAppsOwnThumbnails) {
  TempDir dir;
  struct Case {
    QSize source;
    std::optional<QSize> thumbnail;
  };
  const Case cases[] = {{{200, 100}, QSize(200, 100)},
                        {{480, 960}, QSize(120, 240)},
                        {{6000, 4000}, QSize(240, 160)},
                        {{20000, 2000}, std::nullopt}};
  for (const Case& c : cases) {
    QImage image(c.source, QImage::Format_Mono);
    image.fill(0);
    const std::string path = (dir / "p.png").string();
    ASSERT_TRUE(image.save(QString::fromStdString(path), "png"));
    const auto jpeg = imageFallbackThumbnail(path);
    EXPECT_EQ(jpeg.has_value(), c.thumbnail.has_value()) << c.source.width();
    if (jpeg && c.thumbnail) {
      EXPECT_EQ(sizeOf(*jpeg), *c.thumbnail);
    }
  }
  testing_support::writeFile(dir / "big.png", std::string(16 * 1024 * 1024 + 1, '\0'));
  EXPECT_FALSE(imageFallbackThumbnail((dir / "big.png").string()));
  testing_support::writeFile(dir / "text.png", "no picture");
  EXPECT_FALSE(imageFallbackThumbnail((dir / "text.png").string()));
}

}  // namespace
}  // namespace velmora
