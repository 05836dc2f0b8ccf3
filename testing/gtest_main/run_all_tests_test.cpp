// What a test program tells ctest by its exit status, and what it records of its skipped tests,
// for each mix of passed, failed and skipped tests a filter picks.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* record;  // the lines the program appends, in order
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(RunAllTests, ExitStatusAndSkipRecordFollowWhatRan) {
  const std::vector<Case> cases = {
      {"all skipped", {"--gtest_filter=Probe.Skips"}, VELMORA_TEST_SKIP_CODE, "Probe.Skips\tneeds root\n"},
      {"a skip beside a pass", {"--gtest_filter=Probe.Runs:Probe.Skips"}, 0, "Probe.Skips\tneeds root\n"},
      {"a skip beside a failure", {"--gtest_filter=Probe.Fails:Probe.Skips"}, 1, "Probe.Skips\tneeds root\n"},
      {"passes only", {"--gtest_filter=Probe.Runs"}, 0, ""},
      {"a failure only", {"--gtest_filter=Probe.Fails"}, 1, ""},
      // gtest marks the tests that a failure left unrun as skipped: they are not skips.
      {"a failed suite set-up", {"--gtest_filter=BrokenSetUp.*"}, 1, ""},
      {"stopped at the first failure", {"--gtest_fail_fast", "--gtest_filter=Probe.Fails:Probe.Skips"}, 1, ""},
      {"a skip without a reason",
       {"--gtest_filter=Probe.SkipsWithoutReason"},
       VELMORA_TEST_SKIP_CODE,
       "Probe.SkipsWithoutReason\t(no reason given)\n"},
      {"nothing picked", {"--gtest_filter=Nothing.*"}, 0, ""},
      {"a listing", {"--gtest_list_tests"}, 0, ""},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir("skip-record");
    const auto record = dir / "skips";
    std::vector<std::string> argv = {VELMORA_SKIP_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ChildProcess::Options options;
    options.env["VELMORA_TEST_SKIPS"] = record.string();
    options.pipeStdin = false;
    options.captureStderr = true;
    testing_support::ChildProcess probe(argv, options);
    const std::string out = probe.readAll(std::chrono::seconds(30));
    EXPECT_EQ(probe.wait(std::chrono::seconds(30)), c.status) << c.name << "\n" << out;
    EXPECT_EQ(readFile(record), c.record) << c.name;
  }
}

TEST(RunAllTests, NoRecordIsWrittenWithoutItsVariable) {
  testing_support::TempDir dir("skip-record");
  testing_support::ChildProcess::Options options;
  options.unsetEnv = {"VELMORA_TEST_SKIPS"};
  options.pipeStdin = false;
  options.captureStderr = true;
  testing_support::ChildProcess probe({VELMORA_SKIP_PROBE, "--gtest_filter=Probe.Skips"}, options);
  probe.readAll(std::chrono::seconds(30));
  EXPECT_EQ(probe.wait(std::chrono::seconds(30)), VELMORA_TEST_SKIP_CODE);
}

}  // namespace
