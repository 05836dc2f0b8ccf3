#include "run_all_tests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace testing_support {
namespace {

// The first skip's message of a result, on one line (the record is one line a test).
std::string skipReason(const ::testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.type() != ::testing::TestPartResult::kSkip) continue;
    std::string reason;
    for (const char c : std::string(part.message())) {
      const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (space && (reason.empty() || reason.back() == ' ')) continue;
      reason += space ? ' ' : c;
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
  }
  return {};
}

class SkipRecord : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipRecord(std::string path) : path_(std::move(path)) {}

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Skipped()) return;
    // Tests left unrun by their suite's failed set-up, or by --gtest_fail_fast after a failure,
    // are marked skipped too: they are that failure's, which the run reports.
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const ::testing::TestSuite* suite = unit.current_test_suite();
    if (suite && suite->ad_hoc_test_result().Failed()) return;
    if (GTEST_FLAG_GET(fail_fast) && unit.failed_test_count() > 0) return;
    std::string reason = skipReason(*info.result());
    if (reason.empty()) reason = "(no reason given)";
    const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\t" + reason + "\n";
    // Appended in one write: the entries of a stage run at once and share the file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string path_;
};

}  // namespace

int runAllTests() {
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const char* record = ::getenv("VELMORA_TEST_SKIPS");
  if (record && *record) unit.listeners().Append(new SkipRecord(record));
  const int status = RUN_ALL_TESTS();
  if (status != 0 || GTEST_FLAG_GET(list_tests)) return status;
  if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    return VELMORA_TEST_SKIP_CODE;
  }
  return status;
}

}  // namespace testing_support
