#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <QProcess>
#include <QString>

#include "application/p2p/remote_p2p_connection.h"
#include "application/remote_files/remote_media_sources.h"
#include "application/remote_files/remote_media_stream_proxy.h"

// What the remote media benchmarks share: the other computer, B, as this very program in a
// process of its own serving a folder with its LAN file server on 127.0.0.1, and playbacks of
// one of its files through the loopback proxy over the media sources' LAN road, as the app
// opens them.
namespace remote_media_playback {

namespace fs = std::filesystem;

// Set in B's environment to the folder it serves.
inline constexpr const char* kServeVariable = "REMOTE_MEDIA_BENCH_SERVE";

// B's whole life when the variable is set (its port goes to standard output first, it serves
// until its standard input ends): its exit status; -1 when this process is not B.
int serveIfAskedTo();

// A tmpfs folder of the run's own (transfer_bench::privateTmpfs, made before any thread starts),
// unmounted and removed on every way out; its folder would stay in /tmp otherwise.
class RunTmpfs {
 public:
  RunTmpfs() = default;
  explicit RunTmpfs(std::string dir) : dir_(std::move(dir)) {}
  RunTmpfs(RunTmpfs&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  RunTmpfs& operator=(RunTmpfs&& other) noexcept {
    std::swap(dir_, other.dir_);
    return *this;
  }
  ~RunTmpfs();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// B started on `folder`; its standard error (a line per hung-up seek) is dropped.
class OtherComputer {
 public:
  explicit OtherComputer(const fs::path& folder);
  ~OtherComputer();
  OtherComputer(const OtherComputer&) = delete;
  OtherComputer& operator=(const OtherComputer&) = delete;

  // 0 when B did not start.
  std::uint16_t port() const { return port_; }
  qint64 processId() const { return process_.processId(); }
  // B's `/files` ticket URL of `relativePath` in the served folder.
  QString directUrl(const QString& relativePath) const;

 private:
  QProcess process_;
  std::uint16_t port_ = 0;
};

// Playbacks of one file of B: each a proxy of its own over sources of its own.
class Playbacks {
 public:
  Playbacks(const OtherComputer& b, const fs::path& file, const QString& mimeType);
  ~Playbacks();

  std::unique_ptr<velmora::RemoteMediaStreamProxy> open();
  static void close(std::unique_ptr<velmora::RemoteMediaStreamProxy> proxy);
  const QString& directUrl() const { return direct_; }
  std::int64_t size() const { return size_; }

 private:
  QString direct_;
  QString mimeType_;
  QString extension_;
  std::int64_t size_ = 0;
  std::shared_ptr<velmora::RemoteFilesGateway> gateway_;
  velmora::RemoteWebRtcDownload connector_{nullptr};  // never asked: the LAN answers
  velmora::RemoteComputerFileDevice device_;
  velmora::RemoteComputerFileEntry entry_;
};

}  // namespace remote_media_playback
