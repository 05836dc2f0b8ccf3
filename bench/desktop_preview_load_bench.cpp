// 32 stored 640 × 640 screen pictures on tmpfs: the controller's load of all of them (checks,
// one decode each, one read at a time off the UI thread) against reading and decoding the same
// files with a bare QImageReader on one thread, in the same run, with the UI thread's timer lag
// during the load.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include "application/remote_desktop/desktop_preview_controller.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/storage/user_cache_folder.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr int kPictures = 32;
const QString kScope = QStringLiteral("bench:user:device");

// A screen-like picture: window-sized flat areas, gradients and text-like stripes, as a desktop
// screenshot compresses.
QByteArray screenPicture(int seed) {
  QImage image(640, 640, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((seed * 29) % 360, 40, 235));
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 640, 0);
  gradient.setColorAt(0, QColor::fromHsv((seed * 53) % 360, 120, 200));
  gradient.setColorAt(1, QColor::fromHsv((seed * 53 + 90) % 360, 120, 120));
  painter.fillRect(0, 0, 640, 40, gradient);
  for (int w = 0; w < 4; ++w) {
    const QRect window(30 + w * 40 + seed % 20, 70 + w * 50, 380, 300);
    painter.fillRect(window, Qt::white);
    painter.setPen(QColor(40, 40, 40));
    for (int line = 0; line < 24; ++line) {
      for (int word = 0; word < 9; ++word)
        painter.drawLine(window.left() + 12 + word * 40, window.top() + 14 + line * 11,
                         window.left() + 12 + word * 40 + 18 + ((line * 7 + word * 3 + seed) % 17),
                         window.top() + 14 + line * 11);
    }
  }
  painter.end();
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return buffer.data();
}

struct Fixture {
  fs::path dir = transfer_bench::runFolder("DESKTOP_PREVIEW_BENCH_DIR", "/dev/shm", "velmora-preview-bench");
  fs::path base = dir / "OrvaneAssistant/device-previews";
  std::vector<fs::path> files;
  std::vector<DesktopRemoteComputer> computers;
  bool acceptable = true;

  Fixture() {
    const fs::path account = base / accountFolderName(kScope);
    fs::create_directories(account);
    for (int id = 1; id <= kPictures; ++id) {
      const QByteArray bytes = screenPicture(id);
      acceptable = acceptable && DesktopPreviewThumbnailStore::acceptablePicture(bytes);
      files.push_back(account / (std::to_string(id) + ".png"));
      QFile file(QString::fromStdString(files.back().string()));
      file.open(QIODevice::WriteOnly);
      file.write(bytes);
      DesktopRemoteComputer computer;
      computer.id = id;
      computer.remoteReady = true;
      computers.push_back(computer);
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ControllerLoad32(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.acceptable) state.SkipWithError("a bench picture breaks the picture rule");
  auto store = std::make_shared<DesktopPreviewThumbnailStore>(f.base);
  transfer_bench::TimerLag lag;
  for (auto _ : state) {
    DesktopPreviewController controller(store);
    controller.bind(kScope);
    lag.start();
    transfer_bench::run(controller.load(f.computers));
    lag.stop();
    if (controller.pictureCount() != kPictures) state.SkipWithError("not every picture was loaded");
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
  lag.report(state);
}
BENCHMARK(BM_ControllerLoad32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareImageReader32(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    int decoded = 0;
    for (const fs::path& path : f.files) {
      QFile file(QString::fromStdString(path.string()));
      if (!file.open(QIODevice::ReadOnly)) continue;
      QBuffer buffer;
      buffer.setData(file.readAll());
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer, "png");
      decoded += reader.read().isNull() ? 0 : 1;
    }
    if (decoded != kPictures) state.SkipWithError("not every picture decoded");
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_BareImageReader32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
