#include "transfer_bench.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDateTime>
#include <QUrl>

#include "tests/support/lan_ticket_minter.h"

namespace transfer_bench {

void run(QCoro::Task<void> task) {
  bool done = false;
  auto body = [&]() -> QCoro::Task<void> {
    co_await task;
    done = true;
  };
  auto running = body();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::int64_t mibFromEnvironment(const char* variable, std::int64_t defaultMib) {
  const char* mib = std::getenv(variable);
  return (mib ? std::atoll(mib) : defaultMib) * 1024 * 1024;
}

fs::path runFolder(const char* variable, const char* fallback, const std::string& prefix) {
  const char* base = std::getenv(variable);
  return fs::path(base ? base : fallback) / (prefix + "-" + std::to_string(::getpid()));
}

void writeCountingFile(const fs::path& file, std::int64_t size, velmora::LanSha256* digest) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<std::int64_t*>(&block[i]) = at + i;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (digest) digest->add(std::string_view(block.data(), block.size()));
  }
}

velmora::SharedFolder servedFolder(const QString& localId, const QString& name, const fs::path& path) {
  velmora::SharedFolder folder;
  folder.localId = localId;
  folder.name = name;
  folder.path = QString::fromStdString(path.string());
  folder.entryKind = velmora::SharedEntryKind::folder;
  return folder;
}

velmora::LanFileServer::Collaborators loopbackServer(const velmora::SharedFolder& folder,
                                                     velmora::TransferObserver* observer) {
  velmora::LanFileServer::Collaborators calls;
  calls.servedFolders = [folder] { return std::vector<velmora::SharedFolder>{folder}; };
  calls.observer = observer;
  calls.lanKey = [] { return QString::fromStdString(kLanKey); };
  calls.bindAddress = QHostAddress::LocalHost;
  return calls;
}

std::int64_t ticketExpiry() { return QDateTime::currentMSecsSinceEpoch() + 36'000'000; }

QString loopbackBase(quint16 port) { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

QString ticketUrl(const QString& base, const char* route, const nlohmann::json& claims) {
  const std::string ticket = test_tickets::mint(claims, kLanKey);
  return base + "/" + QString::fromLatin1(route) +
         "?ticket=" + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(ticket)));
}

TimerLag::TimerLag() {
  QObject::connect(&tick_, &QTimer::timeout, [this] {
    const qint64 now = since_.nsecsElapsed();
    if (last_) lags_.push_back(std::max(0.0, static_cast<double>(now - last_) / 1e6 - 1.0));
    last_ = now;
  });
}

void TimerLag::start() {
  since_.start();
  last_ = 0;
  tick_.start(1);
}

void TimerLag::report(benchmark::State& state) {
  if (lags_.empty()) return;
  std::sort(lags_.begin(), lags_.end());
  state.counters["lag_p99_ms"] = lags_[static_cast<std::size_t>(static_cast<double>(lags_.size()) * 0.99)];
  state.counters["lag_max_ms"] = lags_.back();
}

namespace {

bool writeText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string privateTmpfs(std::int64_t bytes, const std::string& prefix) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return {};
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return {};
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return {};
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {};
  std::string dir = fs::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string options = "size=" + std::to_string(bytes + (64 << 20)) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    ::rmdir(dir.c_str());
    return {};
  }
  return dir;
}

}  // namespace transfer_bench
