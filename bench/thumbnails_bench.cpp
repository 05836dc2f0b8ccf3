// A 6000 x 4000 JPEG and a 1080p H.264 clip made here (on /dev/shm): the window host's
// thumbnail maker and the app's image fallback, against `vipsthumbnail -s 240` and
// `ffmpegthumbnailer -s 240` on the same files in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include "data/thumbnails/thumbnail_image.h"
#include "win_file_thumbnail.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::path("/dev/shm") / ("velmora-thumbnail-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "xdg");
    // No desktop thumbnail cache entries: every thumbnail is made from the file.
    ::setenv("XDG_CACHE_HOME", (d / "xdg").c_str(), 1);
    return d;
  }();
  return dir;
}

bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A photograph-like picture: gradients and shapes, so the encoder has real work.
const std::string& jpeg24mp() {
  static const std::string path = [] {
    QImage image(QSize(6000, 4000), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) line[x] = qRgb((x * 255) / 6000, (y * 255) / 4000, ((x ^ y) >> 3) & 0xFF);
    }
    QPainter painter(&image);
    for (int i = 0; i < 200; ++i) {
      painter.setBrush(QColor::fromHsv((i * 37) % 360, 200, 220));
      painter.drawEllipse(QPoint((i * 613) % 6000, (i * 389) % 4000), 150 + i, 100 + i);
    }
    painter.end();
    const std::string p = (folder() / "photo.jpg").string();
    image.save(QString::fromStdString(p), "jpeg", 90);
    return p;
  }();
  return path;
}

const std::string& clip1080p() {
  static const std::string path = [] {
    const std::string p = (folder() / "clip.mp4").string();
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "4", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-preset", "medium", "-y", p});
    return p;
  }();
  return path;
}

void check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("no thumbnail");
}

void MakerJpeg24MP(benchmark::State& state) {
  auto maker = velmora::host::makeDesktopThumbnailMaker();
  const std::string& path = jpeg24mp();
  for (auto _ : state) check(state, velmora::validFileThumbnail(maker->generate(path)));
}
BENCHMARK(MakerJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void AppFallbackJpeg24MP(benchmark::State& state) {
  const std::string& path = jpeg24mp();
  for (auto _ : state) check(state, velmora::imageFallbackThumbnail(path).has_value());
}
BENCHMARK(AppFallbackJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void VipsthumbnailJpeg24MP(benchmark::State& state) {
  const std::string& path = jpeg24mp();
  const std::string out = (folder() / "vips-out.jpg").string();
  for (auto _ : state) check(state, run({"vipsthumbnail", "-s", "240", "-o", out, path}));
}
BENCHMARK(VipsthumbnailJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void MakerVideo1080p(benchmark::State& state) {
  auto maker = velmora::host::makeDesktopThumbnailMaker();
  const std::string& path = clip1080p();
  for (auto _ : state) check(state, velmora::validFileThumbnail(maker->generate(path)));
}
BENCHMARK(MakerVideo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void FfmpegthumbnailerVideo1080p(benchmark::State& state) {
  const std::string& path = clip1080p();
  const std::string out = (folder() / "ffmpegthumbnailer-out.jpg").string();
  for (auto _ : state) check(state, run({"ffmpegthumbnailer", "-s", "240", "-i", path, "-o", out}));
}
BENCHMARK(FfmpegthumbnailerVideo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
  return 0;
}
