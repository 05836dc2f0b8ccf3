#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sodium.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixture_maker.h"

namespace orvane {
namespace {

using namespace fixtures;

struct RunResult {
  int exitCode = -1;
  std::string stderrText, stdoutText;
};

// Runs a program with extra environment entries; waits for it and collects both outputs.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env, const fs::path& scratchDir) {
  fs::path errPath = scratchDir / "stderr.txt", outPath = scratchDir / "stdout.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::dup2(out, 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto text = [](const fs::path& p) {
    auto b = readFile(p);
    return std::string(b.begin(), b.end());
  };
  r.stderrText = text(errPath);
  r.stdoutText = text(outPath);
  return r;
}

// A process id that belonged to a process which has ended.
std::uint32_t goneProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

std::string fileText(const fs::path& p) {
  if (!fs::exists(p)) return "";
  auto b = readFile(p);
  return std::string(b.begin(), b.end());
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("updater-install-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    target_ = root_ / "home/apps/assistant";
    staging_ = root_ / "data/OrvaneAssistant/updates/prod/incoming-abc";
    fs::create_directories(target_);
    fs::create_directories(staging_);
    launches_ = root_ / "launches.log";
    oldRelease_ = makeRelease(FAKE_ASSISTANT, UPDATER_TESTBUILD, "1.0.0+1");
    newRelease_ = makeRelease(FAKE_ASSISTANT, UPDATER_TESTBUILD, "1.1.0+2");
    newRelease_.appData = textBytes("new app data, somewhat longer than the old one");
    newRelease_.extraFiles["data/extra/notes.txt"] = textBytes("notes");
    newRelease_.extraFiles["plugins/new.so"] = textBytes("plugin");
    installRelease(oldRelease_, target_);
    before_ = snapshotTree(target_);
  }
  void TearDown() override {
    // A detached assistant may still be writing its record.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void stageFull(const Bytes& zip, const std::string& sidecar = "") {
    writeFile(staging_ / "update.zip", zip);
    writeFile(staging_ / "update.sha256", textBytes(sidecar.empty() ? sha256Hex(zip) + "\n" : sidecar));
  }
  void stagePatch(const Bytes& patch, const std::string& sidecar = "") {
    writeFile(staging_ / "patch.bin", patch);
    writeFile(staging_ / "patch.sha256", textBytes(sidecar.empty() ? " " + sha256Hex(patch) + "\n" : sidecar));
  }
  std::vector<std::string> args(const std::string& mode, std::uint32_t pid = 0) {
    return {"--wait-for-pid", std::to_string(pid ? pid : goneProcessId()),
            "--staging",      staging_.string(),
            "--target-dir",   target_.string(),
            "--relaunch",     (target_ / "velmora_desktop_assistant").string(),
            "--mode",         mode};
  }
  RunResult update(const std::string& mode, const std::string& fault = "", std::uint32_t pid = 0,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    env.push_back({"FAKE_ASSISTANT_LOG", launches_.string()});
    if (!fault.empty()) env.push_back({"ORVANE_UPDATER_FAULT", fault});
    return run(UPDATER_TESTBUILD, args(mode, pid), env, root_);
  }
  // Waits for the detached assistant to record `count` starts; returns what it recorded.
  std::string launches(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = fileText(launches_);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  // The installed assistant really runs (exit code 0 and a recorded start).
  bool runnable() {
    fs::path log = root_ / "runnable.log";
    fs::remove(log);
    auto r = run((target_ / "velmora_desktop_assistant").string(), {}, {{"FAKE_ASSISTANT_LOG", log.string()}}, root_);
    return r.exitCode == 0 && !fileText(log).empty();
  }
  std::map<std::string, std::string> expectedNewTree() {
    fs::path folder = root_ / "expected";
    installRelease(newRelease_, folder);
    auto tree = snapshotTree(folder);
    fs::remove_all(folder);
    return tree;
  }
  std::set<std::string> scratchFolders() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target_.parent_path()))
      if (e.path().filename().string().rfind(".orvane-update-", 0) == 0) names.insert(e.path().filename().string());
    return names;
  }
  bool scratchLeft() { return !scratchFolders().empty(); }
  std::string log() { return fileText(staging_ / "updater.log"); }

  fs::path root_, target_, staging_, launches_;
  Release oldRelease_, newRelease_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdateInstall, FullPackageReplacesTheInstallationAndRelaunches) {
  stageFull(packRelease(newRelease_));
  auto r = update("full");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(snapshotTree(target_), expectedNewTree());
  EXPECT_EQ(log(), "SHA-256 verified\nUpdate installed and assistant relaunched\n");
  EXPECT_NE(launches(1).find(" " + target_.string() + "\n"), std::string::npos);
  EXPECT_FALSE(scratchLeft());
}

TEST_F(UpdateInstall, PatchReplacesOnlyTheAssistantKeepingItExecutable) {
  stagePatch(makePatch(oldRelease_.assistant, newRelease_.assistant));
  auto r = update("patch");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  auto after = snapshotTree(target_);
  auto expected = before_;
  expected["velmora_desktop_assistant"] = "100755:" + sha256Hex(newRelease_.assistant);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(launches(1).empty(), false);
  EXPECT_TRUE(runnable());
  EXPECT_FALSE(scratchLeft());
}

TEST_F(UpdateInstall, WaitsForARunningParentBeforeInstalling) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(gate[0]);
  stageFull(packRelease(newRelease_));
  // The updater runs in a thread of ours; the parent ends only after it has started waiting.
  RunResult r;
  std::thread runner([&] { r = update("full", "", static_cast<std::uint32_t>(parent)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(staging_ / "updater.log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(snapshotTree(target_), before_);  // nothing touched while the parent lives
  ::close(gate[1]);
  ::waitpid(parent, nullptr, 0);
  runner.join();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(snapshotTree(target_), expectedNewTree());
  EXPECT_FALSE(launches(1).empty());
}

TEST_F(UpdateInstall, ParentThatDoesNotExitStopsTheUpdate) {
  pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    _exit(0);
  }
  stageFull(packRelease(newRelease_));
  auto r = update("full", "", static_cast<std::uint32_t>(parent), {{"ORVANE_UPDATER_WAIT_MS", "150"}});
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.stderrText, "Update failed: parent did not exit\n");
  EXPECT_EQ(log(), "Parent wait failed: parent did not exit\n");
  EXPECT_EQ(snapshotTree(target_), before_);
  EXPECT_EQ(fileText(launches_), "");
}

// Every step of the installation fails or crashes in turn: the previous installation is left
// byte-identical and runnable (or, after the atomic swap, the complete new one).
TEST_F(UpdateInstall, FaultAtEveryStepLeavesAWorkingInstallation) {
  enum class After { previous, fresh };
  struct Case {
    const char* mode;
    const char* fault;
    int exitCode;
    const char* stderrText;
    After installed;
    bool scratchKept;
    const char* logPart;
  };
  const std::vector<Case> cases = {
      {"full", "write:ENOSPC", 1, "Update failed: No space left on device\n", After::previous, false,
       "Update failed: No space"},
      {"full", "copy:EIO", 1, "Update failed: Input/output error\n", After::previous, false,
       "Update failed: Input/output"},
      {"full", "scratch:EROFS", 1, "Update failed: Read-only file system\n", After::previous, false, "Update failed:"},
      {"full", "swap:EBUSY", 1, "Update failed: Device or resource busy\n", After::previous, false,
       "Update failed: Device"},
      {"full", "swap:EROFS", 1, "Update failed: Read-only file system\n", After::previous, false,
       "Update failed: Read-only"},
      {"full", "keep-previous:EACCES", 1, "Update failed: Permission denied\n", After::previous, false,
       "Rollback restored the previous installation: Permission denied"},
      {"full", "relaunch:ETXTBSY", 1, "Update failed: Text file busy\n", After::previous, false,
       "Rollback restored the previous installation: Text file busy"},
      {"full", "relaunch:EACCES,rollback:EIO", 1, "Update failed: Input/output error\n", After::fresh, true,
       "Rollback data retained at "},
      {"full", "cleanup:EIO", 0, "", After::fresh, true, "Could not remove scratch directory: Input/output error"},
      {"full", "scratch:exit", 86, "", After::previous, true, ""},
      {"full", "built:exit", 86, "", After::previous, true, ""},
      {"full", "swapped:exit", 86, "", After::fresh, true, ""},
      {"patch", "write:ENOSPC", 1, "Update failed: No space left on device\n", After::previous, false,
       "Update failed:"},
      {"patch", "swap:EBUSY", 1, "Update failed: Device or resource busy\n", After::previous, false, "Update failed:"},
      {"patch", "relaunch:EACCES", 1, "Update failed: Permission denied\n", After::previous, false,
       "Rollback restored the previous installation: Permission denied"},
      {"patch", "built:exit", 86, "", After::previous, true, ""},
      {"patch", "swapped:exit", 86, "", After::fresh, true, ""},
  };
  const Bytes fullWithoutUpdater = packRelease(newRelease_, false);
  const Bytes patch = makePatch(oldRelease_.assistant, newRelease_.assistant);
  auto patchedTree = before_;
  patchedTree["velmora_desktop_assistant"] = "100755:" + sha256Hex(newRelease_.assistant);
  const auto newTree = expectedNewTree();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.fault);
    fs::remove_all(target_.parent_path());
    installRelease(oldRelease_, target_);
    for (const auto& e : fs::directory_iterator(staging_)) fs::remove_all(e.path());
    fs::remove(launches_);
    bool full = std::string(c.mode) == "full";
    if (full)
      stageFull(std::string(c.fault).rfind("copy", 0) == 0 ? fullWithoutUpdater : packRelease(newRelease_));
    else
      stagePatch(patch);
    auto r = update(c.mode, c.fault);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.stderrText, c.stderrText);
    auto expectedTree = c.installed == After::previous ? before_ : (full ? newTree : patchedTree);
    if (std::string(c.fault).rfind("copy", 0) == 0 && c.installed == After::fresh) expectedTree = newTree;
    EXPECT_EQ(snapshotTree(target_), expectedTree);
    EXPECT_TRUE(runnable());
    EXPECT_EQ(scratchLeft(), c.scratchKept);
    EXPECT_NE(log().find(c.logPart), std::string::npos) << log();
    if (c.exitCode == 1) {
      EXPECT_FALSE(launches(1).empty());  // the user gets an assistant back
    }
  }
}

// A run that dies while it removes its scratch folder leaves a whole copy of the previous
// installation beside the new one; the next run removes it, and only it.
TEST_F(UpdateInstall, TheNextRunRemovesWhatADeadRunLeftBehind) {
  stageFull(packRelease(newRelease_));
  auto crashed = update("full", "cleanup:exit");
  ASSERT_EQ(crashed.exitCode, 86);
  const auto left = scratchFolders();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(fs::exists(target_.parent_path() / *left.begin() / "previous/velmora_desktop_assistant"));
  // The scratch folder of a run still going is locked by it; a look-alike name is not ours.
  const fs::path live = target_.parent_path() / ".orvane-update-4000000";
  writeFile(live / "new/velmora_desktop_assistant", textBytes("in use"));
  int lock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const fs::path lookAlike = target_.parent_path() / ".orvane-update-notes";
  writeFile(lookAlike / "keep", textBytes("mine"));

  for (const auto& e : fs::directory_iterator(staging_)) fs::remove_all(e.path());
  stageFull(packRelease(newRelease_));
  auto next = update("full");
  ::close(lock);
  ASSERT_EQ(next.exitCode, 0) << next.stderrText;
  EXPECT_EQ(scratchFolders(), (std::set<std::string>{".orvane-update-4000000", ".orvane-update-notes"}));
  EXPECT_EQ(fileText(live / "new/velmora_desktop_assistant"), "in use");
  EXPECT_EQ(snapshotTree(target_), expectedNewTree());
  EXPECT_EQ(log(),
            "Removed scratch directory of an earlier update: " + (target_.parent_path() / *left.begin()).string() +
                "\nSHA-256 verified\nUpdate installed and assistant relaunched\n");
  EXPECT_TRUE(runnable());
}

TEST_F(UpdateInstall, RefusesUnsafeFoldersBeforeWritingAnything) {
  stageFull(packRelease(newRelease_));
  auto expectRefusal = [&](const std::vector<std::string>& a, const std::string& text,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    auto r = run(UPDATER_TESTBUILD, a, env, root_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stderrText, "Update failed: " + text + "\n");
    EXPECT_FALSE(fs::exists(staging_ / "updater.log") && text != "File exists");
    EXPECT_EQ(snapshotTree(target_), before_);
  };
  auto a = args("full");
  // Staging inside the target.
  fs::path inside = target_ / "data/incoming-x";
  fs::create_directories(inside);
  auto overlapping = a;
  overlapping[3] = inside.string();
  writeFile(inside / "update.zip", {});
  before_ = snapshotTree(target_);
  expectRefusal(overlapping, "overlapping staging and install directories");
  fs::remove_all(inside);
  before_ = snapshotTree(target_);
  expectRefusal(a, "protected system directory", {{"ORVANE_UPDATER_PROTECTED_ROOTS", (root_ / "home").string()}});
  // A link as the target.
  fs::create_directory_symlink(target_, root_ / "link");
  auto linked = a;
  linked[5] = (root_ / "link").string();
  linked[7] = (root_ / "link/velmora_desktop_assistant").string();
  expectRefusal(linked, "reparse point");
  // A log left over from an earlier run: no new log line, nothing changed.
  writeFile(staging_ / "updater.log", textBytes("earlier\n"));
  auto r = run(UPDATER_TESTBUILD, a, {}, root_);
  EXPECT_EQ(r.stderrText, "Update failed: File exists\n");
  EXPECT_EQ(fileText(staging_ / "updater.log"), "earlier\n");
}

TEST_F(UpdateInstall, RefusesBadSidecarsAndPackages) {
  const Bytes zip = packRelease(newRelease_);
  std::string upper = sha256Hex(zip);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* what;
    Bytes package;
    std::string sidecar;
    std::string text;
  };
  Bytes corrupted = zip;
  corrupted[corrupted.size() / 3] ^= 0xFF;
  const std::vector<Case> cases = {
      {"67-byte sidecar", zip, sha256Hex(zip) + std::string(3, ' '), "invalid SHA-256 sidecar"},
      {"short sidecar", zip, sha256Hex(zip).substr(1), "invalid SHA-256 sidecar"},
      {"non-hex sidecar", zip, std::string(64, 'g'), "invalid SHA-256 sidecar"},
      {"upper-case sidecar", zip, upper, "SHA-256 mismatch"},
      {"sidecar of another package", zip, std::string(64, '0'), "SHA-256 mismatch"},
      {"corrupted package with a matching sidecar", corrupted, sha256Hex(corrupted), ""},
      {"a user file the new runtime lacks", zip, "",
       "installation directory contains entries outside the verified runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(staging_)) fs::remove_all(e.path());
    fs::remove(launches_);
    if (std::string(c.what).rfind("a user file", 0) == 0) writeFile(target_ / "my-notes.txt", textBytes("keep me"));
    stageFull(c.package, c.sidecar.empty() ? sha256Hex(c.package) : c.sidecar);
    auto before = snapshotTree(target_);
    auto r = update("full");
    EXPECT_EQ(r.exitCode, 1);
    if (!c.text.empty()) {
      EXPECT_EQ(r.stderrText, "Update failed: " + c.text + "\n");
    } else {
      EXPECT_EQ(r.stderrText.rfind("Update failed: ", 0), 0u);
    }
    EXPECT_EQ(snapshotTree(target_), before);
    EXPECT_FALSE(scratchLeft());
    EXPECT_FALSE(launches(1).empty());
  }
}

TEST_F(UpdateInstall, RefusesPatchesThatDoNotYieldAProgram) {
  struct Case {
    const char* what;
    Bytes patch;
    std::string text;
  };
  // Another build: its first bytes differ from the installed program's.
  Bytes other = oldRelease_.assistant;
  for (int i = 0; i < 64; ++i) other[i] ^= 0x55;
  Bytes truncated = makePatch(oldRelease_.assistant, newRelease_.assistant);
  truncated.resize(truncated.size() - 5);
  const std::vector<Case> cases = {
      {"one byte", zstdCompress(patchStream({{{}, textBytes("M"), 0}})), "invalid patched size"},
      {"not an ELF program", zstdCompress(patchStream({{{}, textBytes("MZ not elf"), 0}})),
       "patch did not produce an executable"},
      {"patch for another build", makePatch(other, newRelease_.assistant), "patch did not produce an executable"},
      {"truncated zstd stream", truncated, "truncated zstd stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(staging_)) fs::remove_all(e.path());
    fs::remove(launches_);
    stagePatch(c.patch);
    auto r = update("patch");
    EXPECT_EQ(r.exitCode, 1);
    if (!c.text.empty()) {
      EXPECT_EQ(r.stderrText, "Update failed: " + c.text + "\n");
    }
    EXPECT_EQ(snapshotTree(target_), before_);
    EXPECT_FALSE(scratchLeft());
    EXPECT_FALSE(launches(1).empty());
  }
}

TEST(UpdaterProgram, ServiceVerificationModes) {
  ASSERT_GE(sodium_init(), 0);
  fs::path dir = fs::temp_directory_path() / ("updater-modes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The shipped program carries a valid built-in key.
  EXPECT_EQ(run(UPDATER_SHIPPED, {"--service-verifier-configured"}, {}, dir).exitCode, 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  char key[64];
  sodium_bin2base64(key, sizeof key, pk, 32, sodium_base64_VARIANT_ORIGINAL);
  Bytes zip = makeZip({{"svc/orvane_remote_service", textBytes("svc")}});
  writeFile(dir / "service.zip", zip);
  std::string sha = sha256Hex(zip), version = "2.0.1+17";
  std::string message = "OrvaneAssistant windows-service-v1\nprod\n" + version + "\n" + sha + "\n";
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  char sigText[100];
  sodium_bin2base64(sigText, sizeof sigText, sig, 64, sodium_base64_VARIANT_ORIGINAL);
  std::vector<std::pair<std::string, std::string>> env{{"ORVANE_UPDATER_TEST_PUBLIC_KEY", key}};
  auto good = run(UPDATER_TESTBUILD,
                  {"--verify-service-package", version, sha, sigText, (dir / "service.zip").string()}, env, dir);
  EXPECT_EQ(good.exitCode, 0) << good.stderrText;
  EXPECT_EQ(good.stdoutText, sha256Hex(textBytes("svc")) + "  svc/orvane_remote_service\n");
  EXPECT_EQ(run(UPDATER_TESTBUILD, {"--verify-service-signature", version, sha, sigText}, env, dir).exitCode, 0);
  auto bad = run(UPDATER_TESTBUILD, {"--verify-service-signature", "2.0.1+18", sha, sigText}, env, dir);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.stderrText, "Update failed: manufacturer signature does not match\n");
  auto notConfigured =
      run(UPDATER_TESTBUILD, {"--service-verifier-configured"}, {{"ORVANE_UPDATER_TEST_PUBLIC_KEY", "AAAA"}}, dir);
  EXPECT_EQ(notConfigured.stderrText, "Update failed: service signature verifier is not configured\n");
  auto parse = run(UPDATER_SHIPPED, {"--staging"}, {}, dir);
  EXPECT_EQ(parse.stderrText, "Update failed: missing argument value\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane
