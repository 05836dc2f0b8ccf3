#include "win_updates.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::awaitTask;
using testing_support::TempDir;
using testing_support::writeFile;

void executable(const fs::path& path, const std::string& content) {
  writeFile(path, content);
  ::chmod(path.c_str(), 0755);
}

// A probe whose system folders and services are the test's.
class TestProbe : public InstallProbe {
 public:
  TestProbe() : InstallProbe({.programFiles = "/nonexistent-program-files", .systemRoots = {}}) {}
  SystemFolders& folders() { return folders_; }
  std::map<std::string, fs::path> services;
  bool everythingProtected = false;
  std::set<fs::path> unprotected;

  std::optional<fs::path> serviceProgram(const std::string& name) const override {
    auto it = services.find(name);
    if (it == services.end()) return std::nullopt;
    return it->second;
  }
  bool isProtectedPath(const fs::path& path) const override { return everythingProtected && !unprotected.count(path); }
};

TEST(InstallModeDetection, TellsTheFourModesApart) {
  TempDir dir("install-mode");
  const fs::path app = dir / "home/apps/assistant";
  executable(app / "velmora_desktop_assistant", "#!/bin/sh\n");
  executable(app / "orvane_updater", "#!/bin/sh\n");
  TestProbe probe;
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::standard);

  // Reached through a link anywhere on its path.
  fs::create_directory_symlink(dir / "home", dir / "home-link");
  EXPECT_EQ(DetectInstallMode(dir / "home-link/apps/assistant/velmora_desktop_assistant", probe),
            InstallMode::protectedInstall);
  // Under a system folder.
  TestProbe system = probe;
  system.folders().systemRoots = {dir / "home"};
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", system), InstallMode::protectedInstall);
  // A service pointing into it, or a service that cannot be read.
  TestProbe service = probe;
  service.services["OrvaneRemoteService"] = app / "orvane_remote_service";
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", service), InstallMode::protectedInstall);
  TestProbe unreadable = probe;
  unreadable.services["OrvanePreloginHeartbeat"] = "relative/program";
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", unreadable), InstallMode::protectedInstall);
  TestProbe elsewhere = probe;
  elsewhere.services["OrvaneRemoteService"] = "/srv/other/orvane_remote_service";
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", elsewhere), InstallMode::standard);

  fs::remove(app / "orvane_updater");
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::updaterMissing);
  EXPECT_EQ(DetectInstallMode("velmora_desktop_assistant", probe), InstallMode::protectedInstall);
}

TEST(InstallModeDetection, ProtectedServiceLayoutNeedsEveryFileProtected) {
  TempDir dir("install-service");
  const fs::path base = dir / "opt/OrvaneAssistant";
  auto layout = [&](const std::string& name) {
    fs::path install = base / name;
    executable(install / "velmora_desktop_assistant", "#!/bin/sh\n");
    for (const char* file : kProtectedServiceFiles) executable(install / file, "#!/bin/sh\n");
    return install;
  };
  TestProbe probe;
  probe.folders().programFiles = dir / "opt";
  probe.everythingProtected = true;
  fs::path install = layout("prod-native-rtc-7");
  probe.services["OrvaneRemoteService"] = install / "orvane_remote_service";
  probe.services["OrvanePreloginHeartbeat"] = install / "orvane_prelogin_heartbeat";
  EXPECT_EQ(DetectInstallMode(install / "velmora_desktop_assistant", probe), InstallMode::elevatedService);

  TestProbe oneWritable = probe;
  oneWritable.unprotected.insert(install / kProtectedServiceFiles[3]);
  EXPECT_EQ(DetectInstallMode(install / "velmora_desktop_assistant", oneWritable), InstallMode::protectedInstall);
  TestProbe folderWritable = probe;
  folderWritable.unprotected.insert(install / "service_update/apps");
  EXPECT_EQ(DetectInstallMode(install / "velmora_desktop_assistant", folderWritable), InstallMode::protectedInstall);

  fs::path cased = layout("Prod-native-rtc-1");
  TestProbe casedProbe = probe;
  casedProbe.services["OrvaneRemoteService"] = cased / "orvane_remote_service";
  EXPECT_EQ(DetectInstallMode(cased / "velmora_desktop_assistant", casedProbe), InstallMode::protectedInstall);
  fs::remove(install / kProtectedServiceFiles[6]);
  EXPECT_EQ(DetectInstallMode(install / "velmora_desktop_assistant", probe), InstallMode::protectedInstall);
}

TEST(InstallModeDetection, ReadsTheServiceUnitsProgram) {
  // The default probe reads systemd units; without such units every service is absent.
  InstallProbe probe;
  EXPECT_FALSE(probe.serviceProgram("OrvaneTestServiceThatDoesNotExist").has_value());
}

// The system's own probe on real folders made in a temporary root: ownership and mode bits as
// the kernel reports them, systemd units as files.
class RealInstallProbe : public ::testing::Test {
 protected:
  static bool runningAsRoot() { return ::geteuid() == 0; }
  static void folder(const fs::path& path, unsigned mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void unit(const fs::path& folder, const std::string& service, const std::string& text) {
    writeFile(folder / (service + ".service"), text);
  }
  SystemFolders folders() const { return {root_ / "opt", {root_ / "usr"}, {root_ / "etc-units", root_ / "lib-units"}}; }

  TempDir dir_{"install-probe"};
  const fs::path root_ = fs::canonical(dir_.path());
};

TEST_F(RealInstallProbe, ProtectedPathsAreRootOwnedAndWritableByNobodyElse) {
  InstallProbe probe(folders());
  // Root-owned entries can be made here only as root; otherwise a system folder stands in.
  const fs::path rootOwned = runningAsRoot() ? root_ / "root-owned" : fs::path("/usr");
  if (runningAsRoot()) {
    folder(rootOwned, 0755);
  }
  folder(root_ / "group-writable", 0775);
  folder(root_ / "other-writable", 0757);
  folder(root_ / "sticky-shared", 01777);
  folder(root_ / "someone-elses", 0755);
  if (runningAsRoot()) {
    ASSERT_EQ(::chown((root_ / "someone-elses").c_str(), 65534, 65534), 0);  // nobody
    writeFile(root_ / "root-file", "x");
    ASSERT_EQ(::chmod((root_ / "root-file").c_str(), 0644), 0);
    writeFile(root_ / "group-writable-file", "x");
    ASSERT_EQ(::chmod((root_ / "group-writable-file").c_str(), 0664), 0);
  }
  fs::create_directory_symlink(rootOwned, root_ / "link-to-root-owned");
  struct Case {
    fs::path path;
    bool isProtected;
  };
  std::vector<Case> cases = {
      {rootOwned, true},
      {root_ / "group-writable", false},
      {root_ / "other-writable", false},
      {root_ / "sticky-shared", false},
      {root_ / "someone-elses", false},  // as another user, any folder of this user's is that
      {root_ / "link-to-root-owned", false},
      {root_ / "missing", false},
  };
  if (runningAsRoot()) {
    cases.push_back({root_ / "root-file", true});
    cases.push_back({root_ / "group-writable-file", false});
  }
  for (const auto& c : cases) EXPECT_EQ(probe.isProtectedPath(c.path), c.isProtected) << c.path;
}

TEST_F(RealInstallProbe, ReadsTheProgramOfAServiceUnit) {
  const fs::path first = root_ / "etc-units", second = root_ / "lib-units";
  unit(first, "Plain",
       "[Unit]\nDescription=plain\n\n[Service]\nExecStartPre=/bin/true\nExecStart=\n"
       "ExecStart = -/srv/app/orvane_remote_service --flag\n");
  unit(second, "Quoted", "[Service]\nExecStart=\"/srv/my app/heartbeat\"\t-x\n");
  unit(first, "Both", "[Service]\nExecStart=/srv/first/program\n");
  unit(second, "Both", "[Service]\nExecStart=/srv/second/program\n");
  unit(first, "NoProgram", "[Service]\nType=oneshot\n");
  unit(first, "Unclosed", "[Service]\nExecStart=\"/srv/unclosed\n");
  fs::create_symlink("/dev/null", first / "Masked.service");
  InstallProbe probe(folders());
  struct Case {
    const char* service;
    std::optional<fs::path> program;
  };
  const std::vector<Case> cases = {
      {"Plain", fs::path("/srv/app/orvane_remote_service")},
      {"Quoted", fs::path("/srv/my app/heartbeat")},
      {"Both", fs::path("/srv/first/program")},
      {"NoProgram", fs::path()},
      {"Unclosed", fs::path()},
      {"Masked", fs::path()},
      {"Missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe.serviceProgram(c.service), c.program) << c.service;
}

TEST_F(RealInstallProbe, UserInstallIsStandardUnlessAServicePointsIntoIt) {
  const fs::path app = root_ / "home/apps/assistant";
  executable(app / "velmora_desktop_assistant", "#!/bin/sh\n");
  executable(app / "orvane_updater", "#!/bin/sh\n");
  const fs::path units = root_ / "etc-units";
  fs::create_directories(units);
  InstallProbe probe(folders());
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::standard);
  unit(units, "OrvaneRemoteService", "[Service]\nExecStart=/srv/elsewhere/orvane_remote_service\n");
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::standard);
  unit(units, "OrvanePreloginHeartbeat", "[Service]\nExecStart=" + (app / "orvane_prelogin_heartbeat").string() + "\n");
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::protectedInstall);
  unit(units, "OrvanePreloginHeartbeat", "[Service]\nExecStart=relative/heartbeat\n");
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", probe), InstallMode::protectedInstall);
  fs::remove(units / "OrvanePreloginHeartbeat.service");
  // Under a system folder.
  InstallProbe system({root_ / "opt", {root_ / "home"}, {units}});
  EXPECT_EQ(DetectInstallMode(app / "velmora_desktop_assistant", system), InstallMode::protectedInstall);
}

TEST_F(RealInstallProbe, RootOwnedServiceLayoutIsElevatedUntilAnyPartOfItIsNot) {
  if (!runningAsRoot()) GTEST_SKIP() << "root-owned folders can be made only as root";
  const fs::path base = root_ / "opt/OrvaneAssistant", install = base / "prod-native-rtc-3";
  folder(root_ / "opt", 0755);
  folder(base, 0755);
  folder(install, 0755);
  executable(install / "velmora_desktop_assistant", "#!/bin/sh\n");
  for (const char* file : kProtectedServiceFiles) {
    for (fs::path f = fs::path(file).parent_path(); !f.empty(); f = f.parent_path()) folder(install / f, 0755);
    writeFile(install / file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod((install / file).c_str(), 0644), 0);
  }
  const fs::path units = root_ / "lib-units";
  unit(units, "OrvaneRemoteService", "[Service]\nExecStart=" + (install / "orvane_remote_service").string() + "\n");
  unit(units, "OrvanePreloginHeartbeat",
       "[Service]\nExecStart=\"" + (install / "orvane_prelogin_heartbeat").string() + "\" --boot\n");
  InstallProbe probe(folders());
  const fs::path program = install / "velmora_desktop_assistant";
  ASSERT_EQ(DetectInstallMode(program, probe), InstallMode::elevatedService);

  // One part at a time made writable by others, or given to another user: protected, and
  // elevated again once it is put back.
  struct Change {
    fs::path path;
    bool chownToNobody;
    unsigned mode;
  };
  const std::vector<Change> changes = {
      {install / kProtectedServiceFiles[3], false, 0664},
      {install / kProtectedServiceFiles[6], false, 0646},
      {install / "service_update/apps", false, 0775},
      {install / "service_update/third_party/kelvarin", true, 0755},
      {install / kProtectedServiceFiles[1], true, 0755},
      {install, false, 0757},
      {base, true, 0755},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    if (c.chownToNobody) {
      ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(DetectInstallMode(program, probe), InstallMode::protectedInstall);
    ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(DetectInstallMode(program, probe), InstallMode::elevatedService);
  }
  // Without the units pointing in it is an ordinary (here: system-owned, writable by root) one.
  fs::remove(units / "OrvaneRemoteService.service");
  fs::remove(units / "OrvanePreloginHeartbeat.service");
  EXPECT_NE(DetectInstallMode(program, probe), InstallMode::elevatedService);
}

TEST(UpdateStagingFolder, AcceptsOnlyIncomingFoldersOfAChannel) {
  TempDir dir("staging");
  const fs::path data = dir / "data";
  const fs::path updates = data / "OrvaneAssistant/updates";
  const fs::path install = dir / "apps/assistant";
  fs::create_directories(install);
  for (const char* folder : {"prod/incoming-1", "PROD/incoming-1", "prod/Incoming-1", "beta/incoming-1",
                             "prod/x/incoming-1", "dev/incoming-", "dev/incomin-1", "prod/incoming-\"q"})
    fs::create_directories(updates / folder);
  fs::create_directory_symlink(updates / "prod/incoming-1", updates / "prod/incoming-link");
  struct Case {
    std::string staging;
    bool standard, elevated;
  };
  const std::vector<Case> cases = {
      {(updates / "prod/incoming-1").string(), true, true},
      {(updates / "PROD/incoming-1").string(), true, false},
      {(updates / "dev/incoming-").string(), true, false},
      {(updates / "prod/Incoming-1").string(), false, false},
      {(updates / "beta/incoming-1").string(), false, false},
      {(updates / "prod/x/incoming-1").string(), false, false},
      {(updates / "dev/incomin-1").string(), false, false},
      {(updates / "prod/incoming-link").string(), false, false},
      {(updates / "prod/incoming-\"q").string(), false, false},
      {(updates / "prod/x/../incoming-1").string(), false, false},
      {"OrvaneAssistant/updates/prod/incoming-1", false, false},
      {(updates / "prod/incoming-missing").string(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptedStagingFolder(c.staging, data, install, false).has_value(), c.standard) << c.staging;
    EXPECT_EQ(acceptedStagingFolder(c.staging, data, install, true).has_value(), c.elevated) << c.staging;
  }
  EXPECT_FALSE(acceptedStagingFolder((updates / "prod/incoming-1").string(), {}, install, false));
  // The install folder itself inside the updates folder's staging folder.
  EXPECT_FALSE(
      acceptedStagingFolder((updates / "prod/incoming-1").string(), data, updates / "prod/incoming-1/app", false));
}

// A host around a temporary installation; the real process starts unless a test says otherwise.
class TestHost : public UpdateBridgeHost {
 public:
  fs::path program, data;
  InstallMode mode = InstallMode::standard;
  std::optional<ProductVersion> version = ProductVersion{"1.4.2", "37"};
  bool failStart = false;
  mutable std::vector<std::vector<std::string>> elevatedStarts;
  // Set: the real elevated start runs, with this program in pkexec's place.
  fs::path pkexec;

  fs::path programPath() const override { return program; }
  fs::path dataHome() const override { return data; }
  InstallMode installMode(const fs::path&) const override { return mode; }
  std::optional<ProductVersion> productVersion() const override { return version; }
  bool startDetached(const std::vector<std::string>& argv, const fs::path& folder) const override {
    return !failStart && UpdateBridgeHost::startDetached(argv, folder);
  }
  void startElevated(const std::vector<std::string>& argv, const fs::path& folder,
                     std::function<void(bool)> done) const override {
    elevatedStarts.push_back(argv);
    if (pkexec.empty()) return done(true);
    UpdateBridgeHost::startElevated(argv, folder, std::move(done));
  }
  fs::path elevationProgram() const override { return pkexec; }
};

class UpdateBridgeChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<TestHost>();
    install_ = dir_ / "apps/assistant";
    host_->program = install_ / "velmora_desktop_assistant";
    host_->data = dir_ / "data";
    staging_ = host_->data / "OrvaneAssistant/updates/prod/incoming-abc";
    fs::create_directories(staging_);
    executable(host_->program, "#!/bin/sh\n");
    // The updater records its working folder and arguments in one write to "<itself>.args".
    executable(install_ / "orvane_updater",
               "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.args\"\n");
    RegisterWindowsUpdateBridge(
        messenger_.hostSide(), [this] { ++quits_; }, host_);
  }
  MethodResponse call(const std::string& method, EncodableValue arguments = {}) {
    auto task = [](channels::MethodChannel* channel, std::string m, EncodableValue a) -> QCoro::Task<MethodResponse> {
      co_return co_await channel->respond(std::move(m), std::move(a));
    };
    return awaitTask(task(&app_, method, std::move(arguments)), 10000);
  }
  static EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
    EncodableMap m;
    for (const auto& [k, v] : members) m.emplace_back(EncodableValue(k), v);
    return EncodableValue(std::move(m));
  }
  // A pipe in place of the file the updater writes: its bytes arrive, and the updater's end of
  // the pipe closing says that it has written everything.
  int listenForArgs(const fs::path& file) {
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  static std::string readArgs(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;  // the writer is done
      }
    }
    if (fd >= 0) ::close(fd);
    return text;
  }

  TempDir dir_{"update-bridge"};
  fs::path install_, staging_;
  std::shared_ptr<TestHost> host_;
  channels::InProcessMessenger messenger_;
  channels::MethodChannel app_{messenger_.appSide(), kUpdatesChannel};
  int quits_ = 0;
};

TEST_F(UpdateBridgeChannel, StateReportsTheInstallModeAndVersion) {
  auto state = call("state");
  ASSERT_EQ(state.kind, MethodResponse::Kind::kSuccess);
  EncodableMap expected{{"configured", true},
                        {"installMode", "standard"},
                        {"unavailableReason", ""},
                        {"started", true},
                        {"canCheckForUpdates", true},
                        {"sessionInProgress", false},
                        {"installationAllowed", false},
                        {"version", "1.4.2"},
                        {"build", "37"}};
  EXPECT_EQ(state.value, EncodableValue(expected));
  host_->mode = InstallMode::protectedInstall;
  host_->version.reset();
  state = call("state");
  EXPECT_EQ(*state.value.find("configured"), EncodableValue(false));
  EXPECT_EQ(*state.value.find("installMode"), EncodableValue("standard"));
  EXPECT_EQ(*state.value.find("unavailableReason"),
            EncodableValue("当前为受保护服务安装，请使用管理员升级脚本或下载新版安装包"));
  EXPECT_EQ(*state.value.find("version"), EncodableValue(""));
  host_->mode = InstallMode::updaterMissing;
  EXPECT_EQ(*call("state").value.find("unavailableReason"), EncodableValue("当前安装缺少更新器，请下载新版安装包"));
  host_->mode = InstallMode::elevatedService;
  EXPECT_EQ(*call("state").value.find("installMode"), EncodableValue("elevated_service"));
  EXPECT_EQ(call("other").kind, MethodResponse::Kind::kNotImplemented);
}

TEST_F(UpdateBridgeChannel, AvailableDiskBytes) {
  auto bytes = call("availableDiskBytes", map({{"stagingRoot", "ignored"}}));
  ASSERT_TRUE(bytes.value.is<std::int64_t>());
  EXPECT_GT(bytes.value.as<std::int64_t>(), 0);
  host_->data.clear();
  EXPECT_EQ(call("availableDiskBytes").value, EncodableValue(std::int64_t{-1}));
}

TEST_F(UpdateBridgeChannel, StandardLaunchStartsTheCopiedUpdaterDetachedAndQuits) {
  EXPECT_EQ(call("launchUpdater", "text").error.code, "invalid_argument");
  EXPECT_EQ(call("launchUpdater", "text").error.message.value_or(""), "launchUpdater requires a map");
  const int argsPipe = listenForArgs(staging_ / "orvane_updater.args");
  auto reply = call("launchUpdater", map({{"staging", staging_.string()}, {"mode", "patch"}}));
  ASSERT_EQ(reply.kind, MethodResponse::Kind::kSuccess) << reply.error.message.value_or("");
  EXPECT_EQ(quits_, 1);
  std::string args = readArgs(argsPipe);
  auto canonicalStaging = fs::canonical(staging_).string();
  EXPECT_EQ(args, canonicalStaging + "\n--wait-for-pid\n" + std::to_string(::getpid()) + "\n--staging\n" +
                      canonicalStaging + "\n--target-dir\n" + install_.string() + "\n--mode\npatch\n--relaunch\n" +
                      host_->program.string() + "\n");
  // A copy left from that attempt makes the next launch fail.
  auto again = call("launchUpdater", map({{"staging", staging_.string()}, {"mode", "patch"}}));
  EXPECT_EQ(again.error.code, "launch_failed");
  EXPECT_EQ(again.error.message.value_or(""), "Failed to start orvane_updater.exe");
  EXPECT_EQ(quits_, 1);
}

TEST_F(UpdateBridgeChannel, RefusedOrFailedLaunchesKeepTheAppRunning) {
  const std::vector<EncodableValue> refused = {
      map({{"staging", staging_.string()}, {"mode", "Full"}}),
      map({{"staging", staging_.string()}}),
      map({{"staging", (staging_.parent_path() / "other").string()}, {"mode", "full"}}),
      map({{"staging", 5}, {"mode", "full"}}),
  };
  for (const auto& arguments : refused) EXPECT_EQ(call("launchUpdater", arguments).error.code, "launch_failed");
  host_->failStart = true;
  EXPECT_EQ(call("launchUpdater", map({{"staging", staging_.string()}, {"mode", "full"}})).error.code, "launch_failed");
  EXPECT_FALSE(fs::exists(staging_ / "orvane_updater"));  // the copy is removed again
  host_->failStart = false;
  host_->mode = InstallMode::updaterMissing;
  EXPECT_EQ(call("launchUpdater", map({{"staging", staging_.string()}, {"mode", "full"}})).error.code, "launch_failed");
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdateBridgeChannel, ElevatedLaunchNeedsASignedFullPackage) {
  host_->mode = InstallMode::elevatedService;
  writeFile(staging_ / "update.zip", "zip");
  const std::string sha(64, 'a'), signature = std::string(86, 'A') + "==";
  // The installed updater is the verifier: first a refusing one.
  executable(install_ / "orvane_updater", "#!/bin/sh\nexit 1\n");
  auto args = [&](std::string mode, std::string version, std::string s, std::string sig) {
    return map({{"staging", staging_.string()},
                {"mode", mode},
                {"version", version},
                {"sha256", s},
                {"serviceSignature", sig}});
  };
  EXPECT_EQ(call("launchUpdater", args("full", "1.2.3+4", sha, signature)).error.code, "launch_failed");
  executable(install_ / "orvane_updater",
             "#!/bin/sh\n[ \"$1\" = --verify-service-signature ] && [ \"$2\" = 1.2.3+4 ] && exit 0\nexit 1\n");
  for (const auto& bad :
       {args("patch", "1.2.3+4", sha, signature), args("full", "1.2.3+4", sha, signature.substr(1)),
        args("full", "1.2.3+4", sha, signature + "A"), args("full", "1.2.3+4", std::string(64, 'A'), signature),
        args("full", "1.2.3-4", sha, signature), args("full", "", sha, signature)})
    EXPECT_EQ(call("launchUpdater", bad).error.code, "launch_failed");
  EXPECT_TRUE(host_->elevatedStarts.empty());
  auto ok = call("launchUpdater", args("full", "1.2.3+4", sha, signature));
  ASSERT_EQ(ok.kind, MethodResponse::Kind::kSuccess);
  ASSERT_EQ(host_->elevatedStarts.size(), 1u);
  EXPECT_EQ(host_->elevatedStarts[0][0],
            (install_ / "service_update/apps/desktop_assistant/tool/install_signed_windows_update.ps1").string());
  EXPECT_EQ(host_->elevatedStarts[0][1], "-Staging");
  EXPECT_EQ(quits_, 1);
}

// The install script runs through /bin/sh under the elevation program, and the launch counts
// as done only once the authentication let it start; a dismissed or refused prompt keeps the
// app running.
TEST_F(UpdateBridgeChannel, ElevatedLaunchSucceedsOnlyWhenTheAuthenticationLetsTheScriptRun) {
  host_->mode = InstallMode::elevatedService;
  writeFile(staging_ / "update.zip", "zip");
  executable(install_ / "orvane_updater", "#!/bin/sh\n[ \"$1\" = --verify-service-signature ] && exit 0\nexit 1\n");
  // The script needs no execute bit. It reports its folder and arguments through a FIFO, so
  // that the test waits for exactly that.
  const fs::path record = dir_ / "script-record";
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const fs::path script = install_ / kProtectedServiceFiles[0];
  writeFile(script, "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + record.string() + "'\n");
  ::chmod(script.c_str(), 0644);
  const std::string sha(64, 'b'), signature = std::string(86, 'S') + "==";
  auto arguments = map({{"staging", staging_.string()},
                        {"mode", "full"},
                        {"version", "2.0.1+17"},
                        {"sha256", sha},
                        {"serviceSignature", signature}});
  struct Case {
    const char* what;
    std::string program;
  };
  const std::vector<Case> refused = {
      {"prompt dismissed", "#!/bin/sh\nexit 126\n"},
      {"not authorised", "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n"},
      {"ends without running the command", "#!/bin/sh\nexit 0\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    host_->pkexec = dir_ / ("pkexec-" + std::to_string(&c - refused.data()));
    executable(host_->pkexec, c.program);
    auto reply = call("launchUpdater", arguments);
    EXPECT_EQ(reply.error.code, "launch_failed");
    EXPECT_EQ(reply.error.message.value_or(""), "Failed to start orvane_updater.exe");
    EXPECT_EQ(quits_, 0);
  }
  // Granted: the command runs as given.
  host_->pkexec = dir_ / "pkexec-granted";
  executable(host_->pkexec, "#!/bin/sh\nexec \"$@\"\n");
  auto reader = std::async(std::launch::async, [&] { return testing_support::readFile(record); });
  auto reply = call("launchUpdater", arguments);
  EXPECT_EQ(reply.kind, MethodResponse::Kind::kSuccess) << reply.error.message.value_or("");
  EXPECT_EQ(quits_, 1);
  if (reader.wait_for(std::chrono::seconds(reply.kind == MethodResponse::Kind::kSuccess ? 30 : 0)) !=
      std::future_status::ready) {
    ADD_FAILURE() << "the script did not run";
    // Free the reader: a writer that comes and goes ends its wait.
    while (reader.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int w = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    return;
  }
  EXPECT_EQ(reader.get(), install_.string() + "\n-Staging\n" + fs::canonical(staging_).string() +
                              "\n-Version\n2.0.1+17\n-PackageSha256\n" + sha + "\n-Signature\n" + signature + "\n");
}

// The prompt may stay up for minutes: meanwhile the window host's loop answers other calls and
// runs its timers, and the launch is answered once the prompt is.
TEST_F(UpdateBridgeChannel, ElevatedLaunchWaitsForThePromptWithoutBlockingTheWindowHost) {
  host_->mode = InstallMode::elevatedService;
  writeFile(staging_ / "update.zip", "zip");
  executable(install_ / "orvane_updater", "#!/bin/sh\n[ \"$1\" = --verify-service-signature ] && exit 0\nexit 1\n");
  writeFile(install_ / kProtectedServiceFiles[0], "exit 0\n");
  // The prompt: answered by a line on a FIFO, "yes" lets the command run, anything else dismisses.
  const fs::path prompt = dir_ / "prompt";
  ASSERT_EQ(::mkfifo(prompt.c_str(), 0600), 0);
  host_->pkexec = dir_ / "pkexec-waiting";
  executable(host_->pkexec,
             "#!/bin/sh\nread answer < '" + prompt.string() + "'\n[ \"$answer\" = yes ] && exec \"$@\"\nexit 126\n");
  auto arguments = map({{"staging", staging_.string()},
                        {"mode", "full"},
                        {"version", "2.0.1+17"},
                        {"sha256", std::string(64, 'c')},
                        {"serviceSignature", std::string(86, 'S') + "=="}});
  auto answer = [&](const char* line) {
    // Opening for writing waits for the prompt to read.
    auto writer = std::async(std::launch::async, [&prompt, line] {
      int fd = ::open(prompt.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = ::write(fd, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
      ::close(fd);
      return ok;
    });
    return writer;
  };
  for (const char* reply : {"no\n", "yes\n"}) {
    SCOPED_TRACE(reply);
    auto launchTask = [](channels::MethodChannel* channel, EncodableValue a) -> QCoro::Task<MethodResponse> {
      co_return co_await channel->respond("launchUpdater", std::move(a));
    }(&app_, arguments);
    // The prompt is up: other calls are answered and timers fire.
    EXPECT_EQ(call("state").kind, MethodResponse::Kind::kSuccess);
    bool ticked = false;
    QTimer::singleShot(1, [&] { ticked = true; });
    EXPECT_TRUE(testing_support::spinUntil([&] { return ticked; }));
    EXPECT_EQ(quits_, 0);
    auto writer = answer(reply);
    auto launched = testing_support::awaitTask(std::move(launchTask), 20000);
    EXPECT_TRUE(writer.get());
    if (std::string(reply) == "yes\n") {
      EXPECT_EQ(launched.kind, MethodResponse::Kind::kSuccess) << launched.error.message.value_or("");
      EXPECT_EQ(quits_, 1);
    } else {
      EXPECT_EQ(launched.error.code, "launch_failed");
      EXPECT_EQ(quits_, 0);
    }
  }
}

TEST(UpdateBridgeHostProcesses, VerifierThatDoesNotEndInTimeCountsAsRefusal) {
  UpdateBridgeHost host;
  EXPECT_TRUE(host.runAndWait({"/bin/true"}, "/", std::chrono::milliseconds(3000)));
  EXPECT_FALSE(host.runAndWait({"/bin/false"}, "/", std::chrono::milliseconds(3000)));
  EXPECT_FALSE(host.runAndWait({"/bin/sleep", "30"}, "/", std::chrono::milliseconds(100)));
  EXPECT_FALSE(host.runAndWait({"/nonexistent/program"}, "/", std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace velmora::host
