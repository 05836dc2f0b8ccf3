// The window host's file_thumbnail channel: the four-pending limit, refused paths, sizes of
// generated thumbnails and decoded images (real decoders on generated pictures and a clip),
// the desktop's thumbnail cache, and teardown with calls pending.
#include "win_file_thumbnail.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QUrl>

#include "channels/method_channel.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "data/thumbnails/thumbnail_image.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "files/linux_archive_file.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::spinUntil;
using testing_support::TempDir;

// Blocks every job until released; counts the jobs it was given.
class GatedMaker : public ThumbnailMaker {
 public:
  QByteArray generate(const std::string& path) override {
    std::unique_lock lock(mutex);
    ++calls;
    paths.push_back(path);
    open.wait(lock, [&] { return released; });
    return answer;
  }
  QByteArray decodeImage(const std::string& path) override { return generate(path); }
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

  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  int calls = 0;
  std::vector<std::string> paths;
  QByteArray answer = [] {
    QImage image(QSize(32, 32), QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return *thumbnailOf(image, kHostJpegQualities);
  }();
};

struct Call {
  std::optional<MethodResponse> response;
  bool answered() const { return response.has_value(); }
  bool isNull() const {
    return response && response->kind == MethodResponse::Kind::kSuccess && response->value.isNull();
  }
  QByteArray bytes() const {
    if (!response || !response->value.is<std::vector<uint8_t>>()) return {};
    const auto& v = response->value.as<std::vector<uint8_t>>();
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
  }
};

class WinFileThumbnailTest : public ::testing::Test {
 protected:
  std::shared_ptr<Call> call(const std::string& method, EncodableValue argument) {
    auto c = std::make_shared<Call>();
    app.invokeMethod(method, argument, [c](MethodResponse r) { c->response = std::move(r); });
    return c;
  }
  // The answer of one call made with the real desktop maker.
  Call answer(const std::string& method, const std::string& path) {
    auto c = call(method, EncodableValue(path));
    EXPECT_TRUE(spinUntil([&] { return c->answered(); }, 60000)) << path;
    return *c;
  }
  static QSize sizeOf(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
  }
  std::string picture(const std::string& name, QSize size, const char* format = "png") {
    // Large fixtures as one-bit pictures: small files, quick to write and to read.
    const bool large = static_cast<qint64>(size.width()) * size.height() > 4'000'000 && std::string(format) == "png";
    QImage image(size, large ? QImage::Format_Mono : QImage::Format_RGB32);
    if (large) {
      image.fill(1);
    } else {
      image.fill(QColor(30, 120, 200));
    }
    const fs::path path = dir / name;
    EXPECT_TRUE(QImageWriter(QString::fromStdString(path.string()), format).write(image));
    return path.string();
  }

  TempDir dir;
  channels::InProcessMessenger messengers;
  channels::MethodChannel app{messengers.appSide(), kFileThumbnailChannel};
};

TEST_F(WinFileThumbnailTest, FifthPendingCallIsAnsweredNullAtOnce) {
  auto maker = std::make_shared<GatedMaker>();
  WinFileThumbnail component(messengers.hostSide(), maker);
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(call("generate", EncodableValue("/f" + std::to_string(i) + ".jpg")));
  auto fifth = call("generate", EncodableValue(std::string("/f4.jpg")));
  auto notText = call("decodeImage", EncodableValue(std::int64_t{7}));
  ASSERT_TRUE(spinUntil([&] { return fifth->answered() && notText->answered(); }));
  EXPECT_TRUE(fifth->isNull());
  EXPECT_TRUE(notText->isNull());
  EXPECT_EQ(component.pending(), 4u);
  for (auto& c : calls) EXPECT_FALSE(c->answered());
  maker->release();
  ASSERT_TRUE(spinUntil([&] { return calls.back()->answered(); }));
  for (auto& c : calls) EXPECT_EQ(c->bytes(), maker->answer);
  EXPECT_EQ(maker->callCount(), 4);
  EXPECT_EQ(maker->paths, (std::vector<std::string>{"/f0.jpg", "/f1.jpg", "/f2.jpg", "/f3.jpg"}));  // in order
  auto other = call("thumbnail", EncodableValue(std::string("/x")));
  ASSERT_TRUE(spinUntil([&] { return other->answered(); }));
  EXPECT_EQ(other->response->kind, MethodResponse::Kind::kNotImplemented);
}

TEST_F(WinFileThumbnailTest, TeardownAnswersPendingCallsNull) {
  auto maker = std::make_shared<GatedMaker>();
  auto component = std::make_unique<WinFileThumbnail>(messengers.hostSide(), maker);
  auto taken = call("generate", EncodableValue(std::string("/a.jpg")));
  auto queued = call("decodeImage", EncodableValue(std::string("/b.png")));
  ASSERT_TRUE(spinUntil([&] { return maker->callCount() == 1 && component->pending() == 2; }));
  component.reset();
  ASSERT_TRUE(spinUntil([&] { return taken->answered() && queued->answered(); }));
  EXPECT_TRUE(taken->isNull());
  EXPECT_TRUE(queued->isNull());
  maker->release();  // the job already taken finishes; its result is dropped
  QCoreApplication::processEvents();
  EXPECT_EQ(maker->callCount(), 1);
}

TEST_F(WinFileThumbnailTest, RefusedPathsAnswerNull) {
  WinFileThumbnail component(messengers.hostSide());
  fs::create_directories(dir / "folder.jpg");
  const std::string real = picture("real.png", QSize(64, 64));
  fs::create_symlink(real, dir / "link.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  testing_support::writeFile(dir / "notes.txt", "plain text, no picture");
  const std::vector<std::string> refused = {
      (dir / "folder.jpg").string(),  (dir / "link.png").string(),
      (dir / "pipe.png").string(),  // never opened, so never blocks
      (dir / "missing.png").string(),
      (dir / "notes.txt").string(),  // a file type with no picture
      "/" + std::string(32768, 'a'),  (dir / "bad\xff\xfe.png").string(), "",
  };
  for (const std::string& path : refused) {
    for (const char* method : {"generate", "decodeImage"}) {
      EXPECT_TRUE(answer(method, path).isNull()) << method << " " << path.substr(0, 80);
    }
  }
  EXPECT_FALSE(answer("generate", real).isNull());  // the same picture without the link
}

TEST_F(WinFileThumbnailTest, GeneratedAndDecodedSizes) {
  WinFileThumbnail component(messengers.hostSide());
  struct Case {
    QSize source;
    const char* format;
    QSize thumbnail;
  };
  const Case cases[] = {
      {{480, 120}, "png", {240, 60}},     {{100, 50}, "png", {100, 50}},
      {{1500, 2000}, "jpeg", {180, 240}},  // a big JPEG, decoded at a reduced size
      {{300, 200}, "webp", {240, 160}},   {{200, 300}, "tiff", {160, 240}},
  };
  for (const Case& c : cases) {
    const std::string path = picture("p." + std::string(c.format), c.source, c.format);
    const QByteArray jpeg = answer("generate", path).bytes();
    ASSERT_TRUE(validFileThumbnail(jpeg)) << c.format;
    EXPECT_EQ(sizeOf(jpeg), c.thumbnail) << c.format;
  }
  const QByteArray wide = answer("decodeImage", picture("wide.png", QSize(8192, 2048))).bytes();
  EXPECT_EQ(sizeOf(wide), QSize(4096, 1024));
  EXPECT_TRUE(wide.startsWith("\x89PNG"));
  const QByteArray exact = answer("decodeImage", picture("exact.png", QSize(4096, 100))).bytes();
  EXPECT_EQ(sizeOf(exact), QSize(4096, 100));
  QBuffer buffer;
  buffer.setData(exact);
  buffer.open(QIODevice::ReadOnly);
  EXPECT_TRUE(QImageReader(&buffer).read().hasAlphaChannel());
}

TEST_F(WinFileThumbnailTest, FirstFrameOfAVideo) {
  const fs::path clip = dir / "clip.mp4";
  testing_support::ChildProcess::Options quiet;
  quiet.pipeStdin = false;
  testing_support::ChildProcess ffmpeg(
      {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=480x120:rate=5", "-frames:v", "3", "-c:v",
       "mpeg4", "-y", clip.string()},
      quiet);
  ASSERT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0);
  WinFileThumbnail component(messengers.hostSide());
  const QByteArray jpeg = answer("generate", clip.string()).bytes();
  ASSERT_TRUE(validFileThumbnail(jpeg));
  EXPECT_EQ(sizeOf(jpeg), QSize(240, 60));
  testing_support::writeFile(dir / "broken.mp4", std::string(5000, '\x47'));
  EXPECT_TRUE(answer("generate", (dir / "broken.mp4").string()).isNull());
}

TEST_F(WinFileThumbnailTest, TheDesktopThumbnailCacheWhenItNamesThisVersion) {
  const QByteArray saved = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "xdg").string()));
  // A clip the decoders cannot read: only the desktop's cache can picture it.
  const fs::path file = dir / "cached.mp4";
  testing_support::writeFile(file, std::string(100, 'x'));
  const FileIdentityStamp stamp = LinuxArchiveFile::pathStamp(file, false);
  const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded();
  const QString name = QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png";
  fs::create_directories(dir / "xdg/thumbnails/large");
  const auto writeEntry = [&](const QString& mtime) {
    QImage thumb(QSize(256, 128), QImage::Format_ARGB32);
    thumb.fill(Qt::red);
    thumb.setText("Thumb::URI", QString::fromUtf8(uri));
    thumb.setText("Thumb::MTime", mtime);
    ASSERT_TRUE(thumb.save(QString::fromStdString((dir / "xdg/thumbnails/large").string()) + "/" + name, "png"));
  };
  WinFileThumbnail component(messengers.hostSide());
  writeEntry(QString::number(stamp.modified + 1));  // an older version of the file
  EXPECT_TRUE(answer("generate", file.string()).isNull());
  writeEntry(QString::number(stamp.modified));
  const QByteArray jpeg = answer("generate", file.string()).bytes();
  EXPECT_EQ(sizeOf(jpeg), QSize(240, 120));
  if (saved.isEmpty()) {
    qunsetenv("XDG_CACHE_HOME");
  } else {
    qputenv("XDG_CACHE_HOME", saved);
  }
}

}  // namespace
}  // namespace velmora::host
