// The image viewer over a source whose answers the test releases one by one: where it starts,
// which arrows it offers, that only the latest request's answer is shown, the texts standing in
// for a picture, downloads of the image shown, and a load that outlives the viewer.
#include "presentation/pool/shared_pool_image_viewer_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QThreadPool>

#include "core/async.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::spinUntil;

QByteArray png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The CRC-32 of a PNG chunk (type and data).
quint32 pngCrc(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Every request waits until the test answers it.
class HeldImages : public SharedPoolImageSource {
 public:
  struct Request {
    QString key;
    std::shared_ptr<RemoteFileCancellation> cancel;
    Completer<void> answer;
    QByteArray bytes;
    std::exception_ptr failure;
  };

  QCoro::Task<QByteArray> image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel) override {
    auto request = std::make_shared<Request>();
    request->key = item.key();
    request->cancel = cancel;
    requests.push_back(request);
    Completer<void> answer = request->answer;
    co_await answer;
    if (request->failure) std::rethrow_exception(request->failure);
    QByteArray bytes = request->bytes;
    co_return bytes;
  }

  void answer(std::size_t i, QByteArray bytes) {
    requests.at(i)->bytes = std::move(bytes);
    requests.at(i)->answer.complete();
  }
  void fail(std::size_t i, std::exception_ptr failure) {
    requests.at(i)->failure = failure;
    requests.at(i)->answer.complete();
  }

  std::vector<std::shared_ptr<Request>> requests;
};

SharedPoolItem image(const char* name) {
  SharedPoolItem item;
  item.device.deviceId = QStringLiteral("other");
  item.folder.localId = QStringLiteral("f1");
  RemoteComputerFileEntry e;
  e.name = QString::fromUtf8(name);
  e.relativePath = e.name;
  item.entry = e;
  return item;
}

std::vector<SharedPoolItem> images(int n) {
  std::vector<SharedPoolItem> list;
  for (int i = 0; i < n; ++i) list.push_back(image(("p" + std::to_string(i) + ".png").c_str()));
  return list;
}

class ImageViewerTest : public ::testing::Test {
 protected:
  // Every decode started has ended and resumed its load.
  static void settle() {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  std::unique_ptr<SharedPoolImageViewerModel> open(int n, int opened) {
    auto list = images(n);
    const SharedPoolItem item = list.at(static_cast<std::size_t>(opened));
    return std::make_unique<SharedPoolImageViewerModel>(
        source, std::move(list), item, [this](const SharedPoolItem& i) { downloads.push_back(i.name()); });
  }
  HeldImages source;
  std::vector<QString> downloads;
};

TEST_F(ImageViewerTest, ArrowsFollowThePositionInTheList) {
  struct Case {
    int count, opened;
    bool arrows, previous, next;
  };
  for (const Case c : {Case{1, 0, false, false, false}, Case{3, 0, true, false, true}, Case{3, 1, true, true, true},
                       Case{3, 2, true, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.count << " images, opened " << c.opened);
    auto viewer = open(c.count, c.opened);
    EXPECT_EQ(viewer->index(), c.opened);
    EXPECT_EQ(viewer->arrows(), c.arrows);
    EXPECT_EQ(viewer->canPrevious(), c.previous);
    EXPECT_EQ(viewer->canNext(), c.next);
    EXPECT_TRUE(viewer->loading());
    // The ends ignore steps past them: no new request.
    const std::size_t asked = source.requests.size();
    if (!c.previous) viewer->previous();
    if (!c.next) viewer->next();
    EXPECT_EQ(source.requests.size(), asked);
    EXPECT_EQ(viewer->index(), c.opened);
  }
  // One image: the arrow keys are not taken.
  auto single = open(1, 0);
  EXPECT_FALSE(single->key(Qt::Key_Right, Qt::NoModifier));
  EXPECT_FALSE(single->key(Qt::Key_Left, Qt::NoModifier));
}

TEST_F(ImageViewerTest, ArrowKeysActOnlyWithoutModifiers) {
  auto viewer = open(3, 1);
  for (int modifier : {int(Qt::ControlModifier), int(Qt::ShiftModifier), int(Qt::AltModifier), int(Qt::MetaModifier)}) {
    EXPECT_FALSE(viewer->key(Qt::Key_Right, modifier));
    EXPECT_FALSE(viewer->key(Qt::Key_Left, modifier));
    EXPECT_EQ(viewer->index(), 1);
  }
  // The keypad flag of the arrow keys is no modifier of the user's.
  EXPECT_TRUE(viewer->key(Qt::Key_Right, Qt::KeypadModifier));
  EXPECT_EQ(viewer->index(), 2);
  EXPECT_TRUE(viewer->key(Qt::Key_Left, Qt::NoModifier));
  EXPECT_EQ(viewer->index(), 1);
  EXPECT_FALSE(viewer->key(Qt::Key_Up, Qt::NoModifier));
}

TEST_F(ImageViewerTest, QuickStepsShowOnlyTheLastAnswer) {
  auto viewer = open(4, 0);
  viewer->key(Qt::Key_Right, Qt::NoModifier);
  viewer->key(Qt::Key_Right, Qt::NoModifier);
  viewer->key(Qt::Key_Right, Qt::NoModifier);
  ASSERT_EQ(source.requests.size(), 4u);
  EXPECT_TRUE(source.requests[0]->cancel->isCancelled());
  EXPECT_TRUE(source.requests[1]->cancel->isCancelled());
  EXPECT_TRUE(source.requests[2]->cancel->isCancelled());
  EXPECT_FALSE(source.requests[3]->cancel->isCancelled());
  EXPECT_EQ(source.requests[3]->key, images(4)[3].key());
  // The third step's answer arrives first; the earlier ones, arriving late, change nothing.
  source.answer(3, png(30, 20));
  ASSERT_TRUE(spinUntil([&] { return !viewer->loading(); }));
  source.answer(1, png(5, 5));
  source.answer(2, png(6, 6));
  source.fail(0, std::make_exception_ptr(RemoteFilesFailure("早先的失败")));
  settle();
  EXPECT_EQ(viewer->index(), 3);
  EXPECT_TRUE(viewer->hasPicture());
  EXPECT_EQ(viewer->picture().size(), QSize(30, 20));
  EXPECT_EQ(viewer->message(), QString());
  EXPECT_EQ(viewer->name(), QStringLiteral("p3.png"));
}

TEST_F(ImageViewerTest, TextsThatStandInForThePicture) {
  struct Case {
    const char* what;
    std::function<void(HeldImages&)> answer;
    QString text;
  };
  const std::vector<Case> cases = {
      {"a failure with its own message",
       [](HeldImages& s) {
         s.fail(0, std::make_exception_ptr(RemoteFilesFailure("系统缺少此图片格式的解码器，可下载后打开")));
       },
       QStringLiteral("系统缺少此图片格式的解码器，可下载后打开")},
      {"a failure without one", [](HeldImages& s) { s.fail(0, std::make_exception_ptr(std::runtime_error("boom"))); },
       QStringLiteral("图片无法预览，可下载后打开")},
      {"bytes that are no picture", [](HeldImages& s) { s.answer(0, QByteArray("not a picture at all")); },
       QStringLiteral("无法解码此图片，可下载后打开")},
      {"a truncated picture", [](HeldImages& s) { s.answer(0, png(64, 64).left(40)); },
       QStringLiteral("无法解码此图片，可下载后打开")},
      {"input over the preview limit",
       [](HeldImages& s) { s.answer(0, QByteArray(SharedPoolImageViewerModel::kMaxInputBytes + 1, 'x')); },
       QStringLiteral("图片超过预览大小限制，请下载后打开")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source.requests.clear();
    auto viewer = open(1, 0);
    EXPECT_EQ(viewer->message(), QString());  // loading
    c.answer(source);
    ASSERT_TRUE(spinUntil([&] { return !viewer->loading(); }));
    EXPECT_FALSE(viewer->hasPicture());
    EXPECT_EQ(viewer->message(), c.text);
  }
}

TEST_F(ImageViewerTest, DecodingRefusesPicturesTooLargeToHold) {
  // A PNG header claiming 30000 × 30000 pixels (3.6 GB decoded) with no pixel data behind it.
  QByteArray header = png(1, 1);
  const char big[4] = {0, 0, 0x75, 0x30};
  header.replace(16, 4, big, 4);
  header.replace(20, 4, big, 4);
  const quint32 crc = pngCrc(header.mid(12, 17));
  const char sum[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  header.replace(29, 4, sum, 4);
  QBuffer probe(&header);
  probe.open(QIODevice::ReadOnly);
  ASSERT_EQ(QImageReader(&probe).size(), QSize(30000, 30000));
  EXPECT_EQ(decodeSharedPoolPreview(header), std::nullopt);
  const auto small = decodeSharedPoolPreview(png(8, 4));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size(), QSize(8, 4));
}

TEST_F(ImageViewerTest, DownloadTakesTheImageShown) {
  auto viewer = open(3, 0);
  viewer->next();
  viewer->next();
  viewer->download();
  viewer->previous();
  viewer->download();
  EXPECT_THAT(downloads, ::testing::ElementsAre("p2.png", "p1.png"));
}

TEST_F(ImageViewerTest, ClosingOrDestroyingWithALoadPendingChangesNothing) {
  auto viewer = open(2, 0);
  int changes = 0;
  QObject::connect(viewer.get(), &SharedPoolImageViewerModel::changed, [&] { ++changes; });
  viewer->close();
  EXPECT_TRUE(source.requests[0]->cancel->isCancelled());
  const int afterClose = changes;
  source.answer(0, png(4, 4));
  settle();
  EXPECT_EQ(changes, afterClose);
  EXPECT_FALSE(viewer->hasPicture());
  viewer->next();  // a closed viewer loads nothing more
  EXPECT_EQ(source.requests.size(), 1u);

  // The answer comes after the viewer is gone, while its decode would be running.
  auto gone = open(2, 1);
  ASSERT_EQ(source.requests.size(), 2u);
  source.answer(1, png(4, 4));
  gone.reset();
  settle();
}

}  // namespace
}  // namespace velmora
