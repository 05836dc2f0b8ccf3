#include "win_updates.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QProcess>
#include <QTimer>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "channels/standard_codec.h"
#include "data/service/assistant_api.h"

extern char** environ;

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;

constexpr const char* kLaunchFailed = "Failed to start orvane_updater.exe";
constexpr const char* kProtectedReason = "当前为受保护服务安装，请使用管理员升级脚本或下载新版安装包";
constexpr const char* kUpdaterMissingReason = "当前安装缺少更新器，请下载新版安装包";

// `output` >= 0 becomes the program's standard output; otherwise it goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& folder, bool newSession, int output = -1) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  if (newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

bool copyNew(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  int out = ok ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700) : -1;
  ok = out >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w;
    }
  }
  ok = ok && ::fchmod(out, (st.st_mode & 0777) | 0700) == 0 && ::fsync(out) == 0;
  ::close(in);
  if (out >= 0) ::close(out);
  if (!ok && out >= 0) ::unlink(to.c_str());
  return ok;
}

bool onlyFrom(const std::string& text, const std::string& allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

EncodableValue stateOf(const UpdateBridgeHost& host) {
  InstallMode mode = host.installMode(host.programPath());
  bool configured = mode == InstallMode::standard || mode == InstallMode::elevatedService;
  std::string reason = mode == InstallMode::protectedInstall ? kProtectedReason
                       : mode == InstallMode::updaterMissing ? kUpdaterMissingReason
                                                             : "";
  auto version = host.productVersion();
  EncodableMap map;
  map.emplace_back("configured", configured);
  map.emplace_back("installMode", mode == InstallMode::elevatedService ? "elevated_service" : "standard");
  map.emplace_back("unavailableReason", reason);
  map.emplace_back("started", configured);
  map.emplace_back("canCheckForUpdates", configured);
  map.emplace_back("sessionInProgress", false);
  map.emplace_back("installationAllowed", false);
  map.emplace_back("version", version ? version->version : "");
  map.emplace_back("build", version ? version->build : "");
  return EncodableValue(std::move(map));
}

bool launchNow(const UpdateBridgeHost& host, const EncodableValue& arguments,
               const std::function<void(bool)>& elevatedDone, bool& pending) {
  pending = false;
  const fs::path program = host.programPath();
  const fs::path installDir = program.parent_path();
  InstallMode mode = host.installMode(program);
  if (mode != InstallMode::standard && mode != InstallMode::elevatedService) return false;
  std::string staging = channels::readString(arguments, "staging");
  std::string updateMode = channels::readString(arguments, "mode");
  if (updateMode != "patch" && updateMode != "full") return false;
  bool elevated = mode == InstallMode::elevatedService;
  auto folder = acceptedStagingFolder(staging, host.dataHome(), installDir, elevated);
  if (!folder) return false;
  if (elevated) {
    if (updateMode != "full") return false;
    std::string version = channels::readString(arguments, "version");
    std::string sha256 = channels::readString(arguments, "sha256");
    std::string signature = channels::readString(arguments, "serviceSignature");
    if (version.empty() || version.size() > 24 || !onlyFrom(version, "0123456789.+")) return false;
    if (sha256.size() != 64 || !onlyFrom(sha256, "0123456789abcdef")) return false;
    if (signature.size() != 88 ||
        !onlyFrom(signature, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
      return false;
    if (!isExistingEntry(*folder / "update.zip", false)) return false;
    fs::path updater = installDir / kUpdaterProgramName;
    if (!host.runAndWait({updater.string(), "--verify-service-signature", version, sha256, signature}, installDir,
                         std::chrono::milliseconds(3000)))
      return false;
    fs::path script = installDir / kProtectedServiceFiles[0];
    pending = true;
    host.startElevated({script.string(), "-Staging", folder->string(), "-Version", version, "-PackageSha256", sha256,
                        "-Signature", signature},
                       installDir, elevatedDone);
    return true;
  }
  fs::path copy = *folder / kUpdaterProgramName;
  if (!copyNew(installDir / kUpdaterProgramName, copy)) return false;
  std::vector<std::string> argv{copy.string(),       "--wait-for-pid", std::to_string(host.processId()),
                                "--staging",         folder->string(), "--target-dir",
                                installDir.string(), "--mode",         updateMode,
                                "--relaunch",        program.string()};
  if (!host.startDetached(argv, *folder)) {
    ::unlink(copy.c_str());
    return false;
  }
  return true;
}

// `done` runs once with the outcome; at once, or later for the elevated install.
void launch(const UpdateBridgeHost& host, const EncodableValue& arguments, std::function<void(bool)> done) {
  bool pending = false;
  bool ok = launchNow(host, arguments, done, pending);
  if (!pending) done(ok);
}

}  // namespace

fs::path UpdateBridgeHost::programPath() const {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

std::uint32_t UpdateBridgeHost::processId() const { return static_cast<std::uint32_t>(::getpid()); }

fs::path UpdateBridgeHost::dataHome() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) return fs::path(home) / ".local/share";
  return {};
}

InstallMode UpdateBridgeHost::installMode(const fs::path& program) const {
  InstallProbe probe;
  return DetectInstallMode(program, probe);
}

std::optional<UpdateBridgeHost::ProductVersion> UpdateBridgeHost::productVersion() const {
  // A build configured without a build number reports it empty: the app's update check then
  // fails instead of taking every release for newer.
  return ProductVersion{service_constants::kProductVersion, service_constants::kProductBuild};
}

std::optional<std::int64_t> UpdateBridgeHost::freeBytes(const fs::path& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

bool UpdateBridgeHost::startDetached(const std::vector<std::string>& argv, const fs::path& folder) const {
  pid_t pid = spawn(argv, folder, true);
  if (pid < 0) return false;
  // Reap it in the background so that no zombie stays while the app ends.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool UpdateBridgeHost::runAndWait(const std::vector<std::string>& argv, const fs::path& folder,
                                  std::chrono::milliseconds limit) const {
  pid_t pid = spawn(argv, folder, false);
  if (pid < 0) return false;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
  }
  if (!ended) {
    // A verifier that does not answer in time counts as a refusal.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// What the elevated shell writes once it runs, that is once the authentication has succeeded,
// before it hands over to the script. pkexec starts its command in root's home folder, so the
// shell changes to the install folder itself. $0 is the script, $1 that folder. The script runs
// in the background, so that the elevation program ends at once: the window host quits after
// the start and cannot wait for, or signal, a process that now runs as root.
constexpr const char* kElevatedStarted = "velmora-elevated-started\n";
constexpr const char* kElevatedShell =
    "cd -- \"$1\" || exit 1\n"
    "shift\n"
    "printf 'velmora-elevated-started\\n'\n"
    "/bin/sh \"$0\" \"$@\" </dev/null >/dev/null 2>&1 &\n";
// How long the authentication prompt may stay unanswered.
constexpr int kAuthenticationLimitMs = 5 * 60 * 1000;

}  // namespace

fs::path UpdateBridgeHost::elevationProgram() const { return "/usr/bin/pkexec"; }

void UpdateBridgeHost::startElevated(const std::vector<std::string>& argv, const fs::path& folder,
                                     std::function<void(bool)> done) const {
  if (argv.empty()) return done(false);
  QStringList arguments{QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromUtf8(kElevatedShell),
                        QString::fromStdString(argv[0]), QString::fromStdString(folder.string())};
  for (auto a = argv.begin() + 1; a != argv.end(); ++a) arguments << QString::fromStdString(*a);
  // No parent: the window host may quit while the program ends; a QProcess destroyed then would
  // kill it and wait.
  auto* process = new QProcess;
  process->setProgram(QString::fromStdString(elevationProgram().string()));
  process->setArguments(arguments);
  process->setWorkingDirectory(QString::fromStdString(folder.string()));
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Own session: the script outlives the window host, which quits after a successful start.
  process->setChildProcessModifier([] { ::setsid(); });
  struct Wait {
    QByteArray said;
    bool reported = false;
    std::function<void(bool)> done;
    void report(bool started) {
      if (reported) return;
      reported = true;
      done(started);
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  auto* limit = new QTimer(process);
  limit->setSingleShot(true);
  // Unanswered: end the prompt. Once the authentication went through the command runs as another
  // user and the signal cannot reach it; then its report comes at once.
  QObject::connect(limit, &QTimer::timeout, process, [process] { process->terminate(); });
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, wait, limit] {
    wait->said += process->readAllStandardOutput();
    if (wait->said.contains(kElevatedStarted)) {
      limit->stop();
      wait->report(true);
    }
    if (wait->said.size() > 4096) wait->said = wait->said.right(64);
  });
  // Either the shell reports that it runs, or the program ends without that (126: the prompt was
  // dismissed, 127: not authorised).
  QObject::connect(process, &QProcess::finished, process, [process, wait] {
    wait->said += process->readAllStandardOutput();
    wait->report(wait->said.contains(kElevatedStarted));
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, wait](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    wait->report(false);
    process->deleteLater();
  });
  limit->start(kAuthenticationLimitMs);
  process->start();
}

std::optional<fs::path> acceptedStagingFolder(const std::string& staging, const fs::path& dataHome,
                                              const fs::path& installDir, bool exactProd) {
  if (dataHome.empty()) return std::nullopt;
  fs::path path(staging);
  if (!path.is_absolute()) return std::nullopt;
  if (!IsPlainDirectoryChain(path)) return std::nullopt;
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  if (staging.find_first_of("\"\r\n") != std::string::npos) return std::nullopt;
  auto folder = canonicalForm(path);
  auto updates = canonicalForm(dataHome / "OrvaneAssistant" / "updates");
  if (!folder || !updates) return std::nullopt;
  if (!liesWithin(*folder, *updates)) return std::nullopt;
  std::string channel = folder->parent_path().filename().string();
  std::string folded = channel;
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (exactProd ? channel != "prod" : (folded != "prod" && folded != "dev")) return std::nullopt;
  if (folder->parent_path().parent_path() != *updates) return std::nullopt;
  std::string name = folder->filename().string();
  if (name.size() < 9 || name.rfind("incoming-", 0) != 0) return std::nullopt;
  if (liesWithin(*folder, installDir) || liesWithin(installDir, *folder)) return std::nullopt;
  return folder;
}

void RegisterWindowsUpdateBridge(channels::BinaryMessenger& messenger, std::function<void()> quit,
                                 std::shared_ptr<UpdateBridgeHost> host) {
  if (!host) host = std::make_shared<UpdateBridgeHost>();
  channels::setMethodCallHandler(messenger, kUpdatesChannel,
                                 [host, quit](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                                   if (call.method == "state") {
                                     result->success(stateOf(*host));
                                   } else if (call.method == "availableDiskBytes") {
                                     fs::path data = host->dataHome();
                                     auto a = data.empty() ? std::nullopt : host->freeBytes(data);
                                     auto b = host->freeBytes(host->programPath().parent_path());
                                     result->success(EncodableValue(a && b ? std::min(*a, *b) : std::int64_t{-1}));
                                   } else if (call.method == "launchUpdater") {
                                     if (!call.arguments.is<EncodableMap>()) {
                                       result->error("invalid_argument", "launchUpdater requires a map");
                                       return;
                                     }
                                     std::shared_ptr<MethodResult> pending = std::move(result);
                                     launch(*host, call.arguments, [pending, quit](bool started) {
                                       if (!started) return pending->error("launch_failed", kLaunchFailed);
                                       pending->success();
                                       if (quit) quit();
                                     });
                                   } else {
                                     result->notImplemented();
                                   }
                                 });
}

}  // namespace velmora::host
