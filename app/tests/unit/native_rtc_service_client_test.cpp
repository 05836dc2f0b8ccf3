// The remote service's client against a scripted window host on the in-process channel: the
// status polls on a hand-moved clock, the start request, and the relay's lines, exit and close.
#include "transport/remote_desktop/native_rtc_service_client.h"

#include <gtest/gtest.h>

#include "core/app_log.h"
#include "core/clock.h"
#include "qt_test_support.h"
#include "tests/support/pending_delays.h"
#include "tests/support/scripted_native_rtc_service.h"

namespace velmora::native_rtc {
namespace {

using channels::EncodableValue;
using test_support::hasPendingDelay;
using test_support::ScriptedNativeRtcService;
using testing_support::awaitTask;
using testing_support::spinUntil;
using ServiceStatus = ScriptedNativeRtcService::Status;
using namespace std::chrono_literals;

enum class Outcome { transport, busy, unavailable, otherError };

class NativeRtcServiceClientTest : public ::testing::Test {
 protected:
  // Starts the client and moves the clock by 250 ms whenever it waits; the waits are counted.
  Outcome start() {
    struct State {
      bool done = false;
      std::unique_ptr<NativeRtcTransport> transport;
      std::optional<Outcome> failure;
    };
    auto state = std::make_shared<State>();
    auto run = [](NativeRtcServiceClient* c, NativeRtcLease lease, std::shared_ptr<State> s) -> QCoro::Task<void> {
      try {
        s->transport = co_await c->start(std::move(lease));
      } catch (const NativeRtcServiceBusy&) {
        s->failure = Outcome::busy;
      } catch (const NativeRtcServiceUnavailable&) {
        s->failure = Outcome::unavailable;
      } catch (...) {
        s->failure = Outcome::otherError;
      }
      s->done = true;
    };
    detach(run(&client, lease(), state));
    for (;;) {
      EXPECT_TRUE(spinUntil([&] { return state->done || !clock.pendingDelays().empty(); }));
      if (state->done) break;
      EXPECT_EQ(clock.pendingDelays(), std::vector<std::chrono::milliseconds>{250ms});
      clock.advance(250ms);
      ++waits;
    }
    transport = std::move(state->transport);
    if (transport) connectTransport();
    return state->failure.value_or(Outcome::transport);
  }
  NativeRtcLease lease() {
    return nativeRtcLease(QUrl("https://127.0.0.1:9/api/v1"), 7, [] { return QStringLiteral("tok-7"); });
  }
  void connectTransport() {
    QObject::connect(transport.get(), &NativeRtcTransport::outputLine,
                     [this](const std::string& line) { lines.push_back(line); });
  }
  int exitCode() { return awaitTask(transport->exitCode()); }

  channels::InProcessMessenger messenger;
  ScriptedNativeRtcService host{messenger.hostSide()};
  ManualClock clock;
  NativeRtcServiceClient client{messenger.appSide(), &clock};
  std::unique_ptr<NativeRtcTransport> transport;
  std::vector<std::string> lines;
  int waits = 0;
};

struct PollCase {
  const char* name;
  std::vector<ServiceStatus> statuses;
  Outcome outcome;
  int waits;
  int polls;
};

TEST_F(NativeRtcServiceClientTest, StatusPollsDecideTheRoad) {
  const std::vector<PollCase> cases = {
      {"ready at once", {ServiceStatus::ready}, Outcome::transport, 0, 1},
      {"busy four times, then ready",
       {ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::ready},
       Outcome::transport,
       4,
       5},
      {"busy on every poll",
       {ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::busy, ServiceStatus::busy},
       Outcome::busy,
       4,
       5},
      {"not ready on every poll", {}, Outcome::unavailable, 4, 5},
      {"no answer, then ready",
       {ServiceStatus::none, ServiceStatus::notReady, ServiceStatus::ready},
       Outcome::transport,
       2,
       3},
      {"busy, then not ready to the end", {ServiceStatus::busy}, Outcome::unavailable, 4, 5},
      {"another error fails at once", {ServiceStatus::failed, ServiceStatus::ready}, Outcome::otherError, 0, 1},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.calls.clear();
    host.statuses.assign(c.statuses.begin(), c.statuses.end());
    waits = 0;
    EXPECT_EQ(start(), c.outcome);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(host.count("status"), c.polls);
    EXPECT_EQ(host.count("start"), c.outcome == Outcome::transport ? 1 : 0);
    if (transport) awaitTask(transport->close());
    transport.reset();
  }
}

TEST_F(NativeRtcServiceClientTest, StartSendsTheSessionAndARefusedStartClosesTheRelay) {
  host.statuses = {ServiceStatus::ready};
  ASSERT_EQ(start(), Outcome::transport);
  const EncodableValue* sent = host.lastArguments("start");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->find("session_id"), EncodableValue(int64_t{7}));
  EXPECT_EQ(sent->find("signal_url")->as<std::string>(),
            "wss://127.0.0.1:9/api/v1/warehouse/computers/remote-sessions/7/native-rtc/signal");
  EXPECT_EQ(sent->find("auth_token")->as<std::string>(), "tok-7");
  awaitTask(transport->close());

  const std::vector<std::pair<std::string, Outcome>> refusals = {{"service_busy", Outcome::busy},
                                                                 {"service_start_failed", Outcome::unavailable}};
  for (const auto& [code, outcome] : refusals) {
    SCOPED_TRACE(code);
    host.calls.clear();
    host.statuses = {ServiceStatus::ready};
    host.startError = code;
    EXPECT_EQ(start(), outcome);
    EXPECT_EQ(host.count("stop"), 1);
    std::optional<channels::MethodResponse::Kind> answer;
    host.output("late\n", [&](channels::MethodResponse::Kind k) { answer = k; });
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, channels::MethodResponse::Kind::kMissingHandler);
  }
}

TEST_F(NativeRtcServiceClientTest, ChunksBecomeWholeLinesAndThePartialLineEndsWithTheExit) {
  std::vector<std::string> logs;
  auto previous = AppLog::setSink([&](const LogRecord& r) { logs.push_back(r.message); });
  host.statuses = {ServiceStatus::ready};
  ASSERT_EQ(start(), Outcome::transport);
  host.output("a\r\nb");
  ASSERT_TRUE(spinUntil([&] { return lines.size() == 1; }));
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
  // "é" split between chunks, an empty line, a line that is not UTF-8 and one too long.
  host.output("x\xC3");
  host.output("\xA9y\n\n\xFF\xFE\n" + std::string(NativeRtcServiceLines::kMaxLineBytes + 1, 'z'));
  host.output(std::string(10, 'z') + "\nok\nend");
  host.exit(int64_t{5});
  EXPECT_EQ(exitCode(), 5);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bxéy", "ok", "end"}));
  AppLog::setSink(previous);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "rtc_service_line_dropped reason=not_utf8"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "rtc_service_line_dropped reason=too_long"), 1);
  // Nothing after the exit: a second exit changes nothing.
  host.exit(int64_t{9});
  awaitTask(transport->close());
  EXPECT_EQ(exitCode(), 5);
}

TEST_F(NativeRtcServiceClientTest, WhatTheHostSaysBeforeTheStartIsAnsweredReachesTheReaderInOrderBeforeItsEnd) {
  host.statuses = {ServiceStatus::ready};
  host.onStart = [&] {
    host.output("first auth\nice 0");
    host.output(" 0 - -\nlast");
    host.exit(int64_t{3});
  };
  ASSERT_EQ(start(), Outcome::transport);
  EXPECT_EQ(exitCode(), 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"first auth", "ice 0 0 - -", "last"}));
  host.output("after the end\n");
  awaitTask(transport->close());
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(NativeRtcServiceClientTest, AnExitWithoutACodeCountsAsZero) {
  host.statuses = {ServiceStatus::ready};
  ASSERT_EQ(start(), Outcome::transport);
  host.output("last");
  host.exit(std::nullopt);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"last"});
}

TEST_F(NativeRtcServiceClientTest, WritesGoThroughTheChannelUntilClosed) {
  host.statuses = {ServiceStatus::ready};
  ASSERT_EQ(start(), Outcome::transport);
  awaitTask(transport->writeLine("ice 0 0 - -"));
  EXPECT_EQ(host.writes, std::vector<std::string>{"ice 0 0 - -"});
  host.writeError = true;
  EXPECT_THROW(awaitTask(transport->writeLine("lost")), channels::PlatformException);
  bool ended = false;
  QObject::connect(transport.get(), &NativeRtcTransport::outputEnded, [&] { ended = true; });
  awaitTask(transport->close());
  awaitTask(transport->close());
  EXPECT_EQ(host.count("stop"), 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(exitCode(), 0);
  awaitTask(transport->writeLine("after"));
  EXPECT_EQ(host.writes.size(), 2u);
  // Output after the close is not taken.
  std::optional<channels::MethodResponse::Kind> answer;
  host.output("late\n", [&](channels::MethodResponse::Kind k) { answer = k; });
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, channels::MethodResponse::Kind::kMissingHandler);
  EXPECT_TRUE(lines.empty());
}

TEST_F(NativeRtcServiceClientTest, AnOlderRelaysEndLeavesTheNewerOnesHandler) {
  std::vector<std::unique_ptr<NativeRtcTransport>> older;
  std::vector<std::string> olderLines;
  for (int i = 0; i < 2; ++i) {
    host.statuses = {ServiceStatus::ready};
    ASSERT_EQ(start(), Outcome::transport);
    QObject::connect(transport.get(), &NativeRtcTransport::outputLine,
                     [&](const std::string& line) { olderLines.push_back(line); });
    older.push_back(std::move(transport));
  }
  host.statuses = {ServiceStatus::ready};
  ASSERT_EQ(start(), Outcome::transport);
  lines.clear();
  // One closed, one gone unclosed: neither says "stop", which would end the newest session.
  awaitTask(older[0]->close());
  EXPECT_EQ(awaitTask(older[0]->exitCode()), 0);
  older[1].reset();
  host.output("for the newest\n");
  ASSERT_TRUE(spinUntil([&] { return !lines.empty(); }));
  EXPECT_EQ(lines, std::vector<std::string>{"for the newest"});
  EXPECT_TRUE(olderLines.empty());
  EXPECT_EQ(host.count("stop"), 0);
  // The newest one going away unclosed does.
  transport.reset();
  EXPECT_TRUE(spinUntil([&] { return host.count("stop") == 1; }));
}

TEST(NativeRtcServiceLines, SplitsAtLineFeedsAndDropsBadLinesAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
    std::vector<std::string> dropped;
  };
  const std::string longLine(NativeRtcServiceLines::kMaxLineBytes, 'l');
  const std::vector<Case> cases = {
      {"crlf and a partial line", {"a\r\nb"}, {"a"}, "b", {}},
      {"one carriage return only", {"a\r\r\n"}, {"a\r"}, std::nullopt, {}},
      {"empty lines are skipped", {"\n\r\n\n"}, {}, std::nullopt, {}},
      {"a character split three ways", {"\xE2", "\x82", "\xAC\n"}, {"\xE2\x82\xAC"}, std::nullopt, {}},
      {"a bad line among good ones", {"ok\n\xC3(\nfine\n"}, {"ok", "fine"}, std::nullopt, {"not_utf8"}},
      {"a line at the limit, with its carriage return", {longLine + "\r\n"}, {longLine}, std::nullopt, {}},
      {"a line over the limit in pieces", {longLine, "xx", "yy\nnext\n"}, {"next"}, std::nullopt, {"too_long"}},
      {"a bad partial line at the end", {"\xFF"}, {}, std::nullopt, {"not_utf8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped;
    NativeRtcServiceLines reader([&](const char* why) { dropped.push_back(why); });
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks)
      for (std::string& line : reader.feed(chunk)) lines.push_back(std::move(line));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(reader.finish(), c.rest);
    EXPECT_EQ(dropped, c.dropped);
  }
}

}  // namespace
}  // namespace velmora::native_rtc
