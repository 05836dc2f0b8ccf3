// The "全部设备" page with 32 computers and their 640 × 640 stored pictures, the app's controllers
// against the service stand-in on loopback, drawn offscreen: the time from creating the page to
// the first frame with every picture shown, against decoding the same 32 PNGs with a bare
// QImageReader plus one frame of the page without pictures, measured in the same iterations
// (target: at most 1.2 times); the UI thread's timer lag while the page loads; and what a silent
// refresh of the same list costs: decodes, backdrop paints and row changes (target: none).
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/remote_desktop/screen_backdrop_item.h"
#include "tests/support/remote_computers_rig.h"
#include "transfer_bench.h"

static void registerBenchScreens() { Q_INIT_RESOURCE(qml); }

namespace {

using namespace test_remote_computers;
using namespace velmora;

constexpr int kComputers = 32;
constexpr const char* kHostUrl = "qrc:/velmora/remote/RemoteComputersBenchHost.qml";
constexpr const char* kHost = R"QML(
import QtQuick
Rectangle {
    id: host
    property QtObject computers: null
    color: theme.colors.canvas
    Loader {
        anchors.fill: parent
        active: host.computers !== null
        sourceComponent: DesktopRemoteComputersSection { model: host.computers }
    }
}
)QML";

bool waitFor(const std::function<bool()>& done, int limitMs = 60000) {
  QElapsedTimer limit;
  limit.start();
  while (!done() && limit.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

void collect(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
  if (!root) return;
  if (root->objectName() == name) out.push_back(root);
  for (QQuickItem* child : root->childItems()) collect(child, name, out);
}

struct Bench {
  RemoteComputersRig rig;
  std::vector<QByteArray> pngs;
  AssistantUiTokens tokens;
  QQmlEngine engine;
  QQuickWindow window;
  bool ready = false;
  double buildMs = 0;

  Bench() {
    registerBenchScreens();
    registerRemoteScreenQmlTypes();
    QQuickStyle::setStyle("Basic");
    if (!rig.start()) return;
    std::vector<Entry> entries;
    for (int id = 1; id <= kComputers; ++id) {
      entries.push_back(Entry{id, "电脑 " + std::to_string(id), id % 2 ? "windows" : "macos", "online"});
      pngs.push_back(screenPng(id, 640, 640));
      rig.storePicture(id, pngs.back());
    }
    rig.setComputers(entries);
    rig.makeModel();
    transfer_bench::run(rig.remote->refresh());
    if (!waitFor([&] { return static_cast<int>(rig.previews->pictureCount()) == kComputers; })) return;
    engine.rootContext()->setContextProperty("theme", &tokens);
    engine.addImageProvider(QString::fromLatin1(DesktopPreviewImages::kProvider),
                            new DesktopPreviewImageProvider(rig.images));
    window.resize(1280, 900);
    window.show();
    // As a QQuickView does for its engine: asynchronous parts are made between frames.
    engine.setIncubationController(window.incubationController());
    ready = waitFor([&] { return window.isExposed(); });
  }

  // A page over `model`; the time until the first frame after `done()` holds, in ms.
  std::unique_ptr<QQuickItem> page(QObject* model, const std::function<bool(QQuickItem*)>& done, double* ms) {
    QElapsedTimer clock;
    clock.start();
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QString::fromLatin1(kHostUrl)));
    std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create()));
    if (!host) return nullptr;
    host->setParentItem(window.contentItem());
    host->setSize(QSizeF(1280, 900));
    QElapsedTimer build;
    build.start();
    host->setProperty("computers", QVariant::fromValue(model));
    buildMs = static_cast<double>(build.nsecsElapsed()) / 1e6;
    waitFor([&] { return done(host.get()); });
    QSignalSpy frame(&window, &QQuickWindow::frameSwapped);
    window.update();
    frame.wait(5000);
    *ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return host;
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

bool allShown(QQuickItem* host, int expected) {
  std::vector<QQuickItem*> pictures;
  collect(host, QStringLiteral("screenPicture"), pictures);
  if (static_cast<int>(pictures.size()) != expected) return false;
  for (QQuickItem* p : pictures) {
    if (!p->isVisible()) return false;
  }
  return true;
}

void BM_PageWith32PicturesToFirstFullFrame(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) {
    state.SkipWithError("the stand-in, the pictures or the window did not come up");
    return;
  }
  // The same page without pictures: no preview controller.
  DesktopRemoteComputersSources bare;
  bare.viewer = b.rig.remote.get();
  bare.directory = &b.rig.remote->devices();
  DesktopRemoteComputersModel noPictures(bare);
  transfer_bench::TimerLag lag;
  double pageTotal = 0, baselineTotal = 0, buildTotal = 0;
  int refreshDecodes = 0, refreshPaints = 0, refreshRowChanges = 0;
  for (auto _ : state) {
    // The baseline: the bare decodes, then a frame of the page without pictures.
    QElapsedTimer decode;
    decode.start();
    int decoded = 0;
    for (const QByteArray& png : b.pngs) {
      QBuffer buffer;
      buffer.setData(png);
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer, "png");
      decoded += reader.read().isNull() ? 0 : 1;
    }
    const double decodeMs = static_cast<double>(decode.nsecsElapsed()) / 1e6;
    double frameMs = 0;
    auto plain = b.page(
        &noPictures,
        [](QQuickItem* host) {
          std::vector<QQuickItem*> tiles;
          collect(host, QStringLiteral("screenBackdrop"), tiles);
          return tiles.size() == kComputers;
        },
        &frameMs);
    plain.reset();
    if (decoded != kComputers) state.SkipWithError("a bench picture did not decode");

    double pageMs = 0;
    lag.start();
    // A first tick before the page is made, so that a long first block counts as lag.
    waitFor([] { return false; }, 3);
    auto shown = b.page(
        b.rig.model.get(), [](QQuickItem* host) { return allShown(host, kComputers); }, &pageMs);
    lag.stop();
    if (!shown || !allShown(shown.get(), kComputers)) state.SkipWithError("the page did not show every picture");
    state.SetIterationTime(pageMs / 1000);
    pageTotal += pageMs;
    buildTotal += b.buildMs;
    baselineTotal += decodeMs + frameMs;

    // A silent refresh of the same list.
    const int decodes = b.rig.images->decodes();
    const int paints = ScreenBackdropItem::totalPaints();
    QSignalSpy inserted(b.rig.model.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(b.rig.model.get(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy data(b.rig.model.get(), &QAbstractItemModel::dataChanged);
    transfer_bench::run(b.rig.remote->refresh(true));
    QCoreApplication::processEvents();
    refreshDecodes += b.rig.images->decodes() - decodes;
    refreshPaints += ScreenBackdropItem::totalPaints() - paints;
    refreshRowChanges += static_cast<int>(inserted.count() + removed.count() + data.count());
    shown.reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["page_ms"] = pageTotal / n;
  state.counters["baseline_ms"] = baselineTotal / n;
  state.counters["tiles_built_ms"] = buildTotal / n;
  state.counters["ratio"] = baselineTotal > 0 ? pageTotal / baselineTotal : 0;
  state.counters["refresh_decodes"] = refreshDecodes;
  state.counters["refresh_paints"] = refreshPaints;
  state.counters["refresh_row_changes"] = refreshRowChanges;
  lag.report(state);
}
BENCHMARK(BM_PageWith32PicturesToFirstFullFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Drawn offscreen by the software scene graph, as the goldens are, unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
