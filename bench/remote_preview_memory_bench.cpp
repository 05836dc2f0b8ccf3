// The app's memory across previews of another computer's video: the window host's preview
// engine (GStreamer playbin into an appsink, as the preview window plays) reads a 1 GiB 1080p
// H.264 video of the other computer, B, through the loopback stream proxy over the media
// sources' LAN road, as the app plays one; B is this program again in a process of its own.
// Each preview plays some seconds, then the engine stops, the proxy closes and this process's
// resident size is read. Prints it before the first preview and after each close, and the two
// goals: the first close within 60 MB of before it (plugins and codec libraries the first
// preview loads may stay), the last close within 30 MB of the first close.
//   REMOTE_PREVIEW_BENCH_MIB       video size in MiB (default 1024)
//   REMOTE_PREVIEW_BENCH_PREVIEWS  previews in a row (default 10)
//   REMOTE_PREVIEW_BENCH_SECONDS   seconds each preview plays (default 10)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include "media_preview_engine.h"
#include "process_memory.h"
#include "remote_media_playback.h"
#include "transfer_bench.h"

namespace {

namespace fs = std::filesystem;

std::int64_t envNumber(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoll(value) : fallback;
}

// VmRSS of this process, in kB.
long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool ffmpeg(const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-loglevel", "error", "-y"} + arguments);
  return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A 30-second 1080p H.264 clip with stereo AAC at about 20 Mbit/s (noise keeps the encoder
// from making it small), repeated by stream copy up to `size` bytes.
bool makeVideo(const fs::path& folder, std::int64_t size) {
  const QString clip = QString::fromStdString((folder / "clip.mkv").string());
  const QString movie = QString::fromStdString((folder / "share" / "movie.mkv").string());
  if (!ffmpeg({"-f",   "lavfi",   "-i",       "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t",
               "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000",
               "-t",   "30",      "-ac",      "2",
               "-c:v", "libx264", "-preset",  "ultrafast",
               "-b:v", "20M",     "-pix_fmt", "yuv420p",
               "-c:a", "aac",     clip})) {
    return false;
  }
  const std::int64_t clipSize = static_cast<std::int64_t>(fs::file_size(folder / "clip.mkv"));
  const std::int64_t loops = std::max<std::int64_t>(0, (size + clipSize - 1) / clipSize - 1);
  const bool made =
      ffmpeg({"-stream_loop", QString::number(loops), "-i", clip, "-c", "copy", "-fs", QString::number(size), movie});
  fs::remove(folder / "clip.mkv");
  return made;
}

// Plays the URL until `seconds` of it have played, it ends or it fails; false on a failure.
bool preview(const QString& url, double seconds) {
  bool failed = false;
  bool over = false;
  QEventLoop loop;
  velmora::host::MediaPreviewEngine engine(&loop, [&](velmora::host::EngineEvent event, int) {
    if (event == velmora::host::EngineEvent::error) failed = true;
    if (event == velmora::host::EngineEvent::error || event == velmora::host::EngineEvent::ended) over = true;
    if (over) loop.quit();
  });
  if (!engine.start(url.toStdString())) return false;
  QTimer position;
  QObject::connect(&position, &QTimer::timeout, [&] {
    if (engine.currentTime() >= seconds) loop.quit();
  });
  position.start(50);
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    failed = true;
    loop.quit();
  });
  limit.start(static_cast<int>(seconds * 1000) + 60'000);
  loop.exec();
  engine.stop();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  // As the app's own start sets it.
  velmora::host::limitRetainedMemory();
  const bool serve = std::getenv(remote_media_playback::kServeVariable) != nullptr;
  const std::int64_t size = envNumber("REMOTE_PREVIEW_BENCH_MIB", 1024) * 1024 * 1024;
  remote_media_playback::RunTmpfs tmpfs;
  if (!serve) {
    tmpfs = remote_media_playback::RunTmpfs(
        transfer_bench::privateTmpfs(size + (200ll << 20), "velmora-preview-memory-bench-"));
    if (tmpfs.dir().empty()) {
      std::fprintf(stderr, "remote_preview_memory_bench: no tmpfs of its own here\n");
      return 1;
    }
  }
  QCoreApplication app(argc, argv);
  if (serve) return remote_media_playback::serveIfAskedTo();

  const int previews = std::max(1, static_cast<int>(envNumber("REMOTE_PREVIEW_BENCH_PREVIEWS", 10)));
  const double seconds = static_cast<double>(std::max<std::int64_t>(1, envNumber("REMOTE_PREVIEW_BENCH_SECONDS", 10)));
  const fs::path dir = fs::path(tmpfs.dir()) / "run";
  fs::create_directories(dir / "share");
  if (!makeVideo(dir, size)) {
    std::fprintf(stderr, "remote_preview_memory_bench: ffmpeg could not make the video\n");
    return 1;
  }
  remote_media_playback::OtherComputer b(dir / "share");
  if (b.port() == 0) {
    std::fprintf(stderr, "remote_preview_memory_bench: the other computer did not start\n");
    return 1;
  }
  remote_media_playback::Playbacks playbacks(b, dir / "share" / "movie.mkv", QStringLiteral("video/x-matroska"));
  std::printf("remote_preview_memory_bench: %lld MiB 1080p H.264 video, %d previews of %.0f s\n",
              static_cast<long long>(playbacks.size() >> 20), previews, seconds);

  const long before = residentKb();
  std::printf("  before the first preview: %7.1f MB\n", before / 1024.0);
  long first = 0;
  long last = 0;
  for (int i = 1; i <= previews; ++i) {
    std::unique_ptr<velmora::RemoteMediaStreamProxy> proxy = playbacks.open();
    const bool played = preview(proxy->url().toString(), seconds);
    remote_media_playback::Playbacks::close(std::move(proxy));
    // What the closes left for the loop (deferred deletes, the sources' ends) runs first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    if (!played) {
      std::fprintf(stderr, "remote_preview_memory_bench: preview %d did not play\n", i);
      return 1;
    }
    last = residentKb();
    if (i == 1) first = last;
    std::printf("  after close %2d:           %7.1f MB\n", i, last / 1024.0);
  }
  std::printf("first close: %+.1f MB over before (goal <= 60)\n", (first - before) / 1024.0);
  std::printf("close %d: %+.1f MB over the first close (goal <= 30)\n", previews, (last - first) / 1024.0);
  return 0;
}
