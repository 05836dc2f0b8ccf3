// The line channel to a native RTC program: the line splitting rules, and real child processes
// (small shell programs written by the test) for output, input, errors, environment and exits.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "qt_test_support.h"
#include "transport/remote_desktop/native_rtc_transport.h"

namespace velmora::native_rtc {
namespace {

namespace fs = std::filesystem;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;

TEST(LineSplitterTest, LinesEndAtEveryLineEndAndTheLastIsKept) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // the final one from finish() included
  };
  const Case cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},  // "\r\n" cut between two reads is one
                                       // line end
      {{"a\r", "\r\nb"}, {"a", "", "b"}},
      {{"\n\n"}, {"", ""}},
      {{"x", "y", "z\n"}, {"xyz"}},
  };
  for (const Case& c : cases) {
    LineSplitter s(true);
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) {
      for (std::string& line : s.feed(piece)) got.push_back(std::move(line));
    }
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << c.pieces[0];
    EXPECT_EQ(s.failure(), "");
  }
}

TEST(LineSplitterTest, StrictOutputRefusesBadUtf8AndEveryStreamAnOverLongLine) {
  LineSplitter strict(true);
  EXPECT_TRUE(strict.feed("ok\n\xff\n").empty());
  EXPECT_EQ(strict.failure(), "output is not UTF-8");
  EXPECT_TRUE(strict.feed("more\n").empty());
  LineSplitter lenient(false);
  EXPECT_EQ(lenient.feed("\xff\n").size(), 1u);

  const std::string atLimit(LineSplitter::kMaxLineBytes, 'a');
  LineSplitter fits(false);
  EXPECT_EQ(fits.feed(atLimit + "\n").size(), 1u);
  LineSplitter over(false);
  over.feed(atLimit);
  EXPECT_EQ(over.failure(), "");
  over.feed("a");
  EXPECT_EQ(over.failure(), "line is too long");  // refused before any line end arrives
}

class ProcessTransportTest : public ::testing::Test {
 protected:
  QString program(const std::string& body) {
    const fs::path path = dir.path() / ("prog" + std::to_string(++count) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return QString::fromStdString(path.string());
  }
  void watch(NativeRtcTransport& t) {
    QObject::connect(&t, &NativeRtcTransport::outputLine, [this](const std::string& l) { out.push_back(l); });
    QObject::connect(&t, &NativeRtcTransport::errorLine, [this](const std::string& l) { err.push_back(l); });
    QObject::connect(&t, &NativeRtcTransport::outputEnded, [this] { ended = true; });
    QObject::connect(&t, &NativeRtcTransport::outputFailed, [this](const std::string& w) { failed = w; });
  }
  TempDir dir;
  int count = 0;
  std::vector<std::string> out;
  std::vector<std::string> err;
  bool ended = false;
  std::string failed;
};

TEST_F(ProcessTransportTest, OutputAndErrorLinesArriveAndTheLastLineBeforeExitIsKept) {
  auto t =
      ProcessNativeRtcTransport::start(program("printf 'a\\r\\nb\\rc\\nlast'; printf 'e1\\n\\377x' >&2; exit 3"), {});
  watch(*t);
  EXPECT_TRUE(t->processId().has_value());
  EXPECT_EQ(awaitTask(t->exitCode()), 3);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "last"}));
  EXPECT_TRUE(ended);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "e1");
  EXPECT_EQ(err[1], "\xef\xbf\xbdx");  // replaced, not refused
}

TEST_F(ProcessTransportTest, LinesWrittenReachTheProgramAndClosingEndsItsInput) {
  auto t = ProcessNativeRtcTransport::start(
      program("while read -r line; do echo \"got $line\"; done; echo eof; exit 0"), {});
  watch(*t);
  awaitTask(t->writeLine("ice 0 0 - -"));
  awaitTask(t->writeLine("bye 0 0 - -"));
  ASSERT_TRUE(spinUntil([&] { return out.size() == 2; }));
  awaitTask(t->close());
  EXPECT_EQ(awaitTask(t->exitCode()), 0);
  EXPECT_EQ(out, (std::vector<std::string>{"got ice 0 0 - -", "got bye 0 0 - -", "eof"}));
  EXPECT_THROW(awaitTask(t->writeLine("late")), std::runtime_error);
}

TEST_F(ProcessTransportTest, OutputThatIsNotUtf8EndsTheOutputStream) {
  auto t = ProcessNativeRtcTransport::start(program("printf 'ok\\n\\377\\nafter\\n'; exec cat >/dev/null"), {});
  watch(*t);
  ASSERT_TRUE(spinUntil([&] { return !failed.empty(); }));
  EXPECT_EQ(failed, "stdout output is not UTF-8");
  t->forceClose();
  EXPECT_EQ(awaitTask(t->exitCode()), 128 + 9);
  EXPECT_FALSE(ended);
  EXPECT_LE(out.size(), 1u);
}

TEST_F(ProcessTransportTest, SignalsReadAs128PlusTheirNumberAndGivenVariablesWin) {
  qputenv("M1_DATA_ONLY", "1");
  qputenv("M1_INHERITED", "yes");
  auto t = ProcessNativeRtcTransport::start(program("echo \"$M1_DATA_ONLY $M1_INHERITED $#\"; kill -TERM $$"),
                                            {{QStringLiteral("M1_DATA_ONLY"), QStringLiteral("0")}});
  watch(*t);
  EXPECT_EQ(awaitTask(t->exitCode()), 128 + 15);
  EXPECT_EQ(out, (std::vector<std::string>{"0 yes 0"}));
  qunsetenv("M1_DATA_ONLY");
  qunsetenv("M1_INHERITED");
  EXPECT_THROW(ProcessNativeRtcTransport::start(QString::fromStdString((dir.path() / "missing").string()), {}),
               std::runtime_error);
}

}  // namespace
}  // namespace velmora::native_rtc
