#include "remote_service/pipe_protocol.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "remote_service/host_session.h"
#include "remote_service/service_config.h"
#include "remote_service/service_log.h"

namespace {

using namespace orvane::remote;
using Kind = Request::Kind;

std::string start(const std::string& session, const std::string& url, const std::string& token) {
  return R"({"op":"start_host","session_id":)" + session + R"(,"signal_url":")" + url + R"(","auth_token":")" + token +
         "\"}";
}

TEST(PipeProtocol, RequestForms) {
  struct Case {
    std::string message;
    Kind kind;
  };
  const Case cases[] = {
      {R"({"op":"status"})", Kind::status},
      {"{\"op\":\"status\"}\n", Kind::invalid},  // 16 bytes with the line feed
      {R"({"op":"status" })", Kind::invalid},
      {R"({"op":"stop_host"})", Kind::stopHost},
      {start("7", "wss://a", "t"), Kind::startHost},
      {start("4294967295", "wss://a/b", "x y\tz"), Kind::startHost},  // blanks pass the form
      {start("0", "wss://a", "t"), Kind::invalid},
      {start("01", "wss://a", "t"), Kind::invalid},
      {start("12345678901", "wss://a", "t"), Kind::invalid},
      {start("1", "wss://", "t"), Kind::invalid},
      {start("1", "ws://a", "t"), Kind::invalid},
      {start("1", "wss://a\\b", "t"), Kind::invalid},
      {start("1", "wss://a", ""), Kind::invalid},
      {start("1", "wss://a", "t\\"), Kind::invalid},
      {start("1", "wss://a", std::string(16384, 't')), Kind::startHost},
      {start("1", "wss://a", std::string(16385, 't')), Kind::invalid},
      {R"({"op":"start_host","session_id": 1,"signal_url":"wss://a","auth_token":"t"})", Kind::invalid},
      {R"({"op":"start_host","signal_url":"wss://a","session_id":1,"auth_token":"t"})", Kind::invalid},
      {start("1", "wss://a", "t") + " ", Kind::invalid},
      {start("1", "wss://a\",\"x", "t"), Kind::invalid},
      {"", Kind::invalid},
  };
  for (const auto& c : cases) {
    Request r = parseRequest(c.message);
    EXPECT_EQ(r.kind, c.kind) << c.message.substr(0, 120);
  }
  Request r = parseRequest(start("42", "wss://signal.velmora.com/rtc", "abc"));
  EXPECT_EQ(r.start.sessionId, 42u);
  EXPECT_EQ(r.start.url, "wss://signal.velmora.com/rtc");
  EXPECT_EQ(r.start.token, "abc");
  EXPECT_EQ(parseRequest(start("9999999999", "wss://a", "t")).start.sessionId, 9999999999u);
}

TEST(PipeProtocol, Replies) {
  EXPECT_EQ(statusReply(false, 3), R"({"service_ok":true,"host_running":false,"host_rid":16384,"active_session":3})");
  EXPECT_EQ(statusReply(true, kNoConsoleSession),
            R"({"service_ok":true,"host_running":true,"host_rid":16384,"active_session":4294967295})");
  EXPECT_EQ(errorReply("service_busy"), R"({"ok":false,"error":"service_busy"})");
  EXPECT_EQ(errorReply("a\"b\\c"), R"({"ok":false,"error":"a\"b\\c"})");
  EXPECT_EQ(hostExitMessage(0), std::string("\0host_exit 0", 12));
  EXPECT_EQ(hostExitMessage(4294967295u), std::string("\0host_exit 4294967295", 21));
}

TEST(PipeProtocol, RelayLines) {
  using A = RelayLineBuffer::Action::Kind;
  struct Case {
    std::vector<std::string> messages;
    std::vector<std::pair<A, std::string>> actions;
  };
  const std::string longest = "candidate " + std::string(262144 - 10, 'c');
  const Case cases[] = {
      {{"ready 0 0 - -\noffer 1 0 - x\n"}, {{A::forward, "ready 0 0 - -"}, {A::forward, "offer 1 0 - x"}}},
      {{"cand", "idate 1 0 0 x\n"}, {{A::forward, "candidate 1 0 0 x"}}},
      {{"\n\nice a\n"}, {{A::forward, "ice a"}}},
      {{"ready\n"}, {{A::refuse, ""}}},
      {{"ready 0 0 - -\r\n"}, {{A::refuse, ""}}},
      {{"status x\n"}, {{A::refuse, ""}}},
      {{"bye 0 0 - -\nready 1\n"}, {{A::end, ""}}},
      {{"bye\n"}, {{A::refuse, ""}}},
      {{longest + "\n"}, {{A::forward, longest}}},
      {{longest + "x\n"}, {{A::refuse, ""}}},
      // A pending line past the longest allowed one is refused before its end arrives.
      {{longest, "x"}, {{A::refuse, ""}}},
      {{"ice_relay_refresh a\nsignal_down b\nanswer c\nice_refresh d\nice_relay e\n"},
       {{A::forward, "ice_relay_refresh a"},
        {A::forward, "signal_down b"},
        {A::forward, "answer c"},
        {A::forward, "ice_refresh d"},
        {A::forward, "ice_relay e"}}},
  };
  for (const auto& c : cases) {
    RelayLineBuffer buffer;
    std::vector<std::pair<A, std::string>> got;
    for (const auto& m : c.messages)
      for (auto& a : buffer.take(m)) got.emplace_back(a.kind, a.line.substr(0, 40));
    std::vector<std::pair<A, std::string>> want;
    for (const auto& [k, l] : c.actions) want.emplace_back(k, l.substr(0, 40));
    EXPECT_EQ(got, want) << c.messages.front().substr(0, 40);
  }
  RelayLineBuffer done;
  done.take("bye 1 2 - -\n");
  EXPECT_TRUE(done.take("ready 0 0 - -\n").empty());
}

TEST(PipeProtocol, StartParameters) {
  const std::vector<std::string> hosts = {"signal.velmora.com", "signal-dev.velmora.com"};
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://signal.velmora.com", true},
      {"wss://signal.velmora.com/rtc/1", true},
      {"wss://signal-dev.velmora.com/", true},
      {"wss://signal.velmora.com:443/rtc", false},
      {"wss://signal.velmora.com/rtc?x=1", false},
      {"wss://Signal.velmora.com/rtc", false},
      {"wss://user@signal.velmora.com/", false},
      {"wss://signal.velmora.com/a b", false},
      {"wss://abcde", false},  // 11 bytes
      {"wss://evil.example/signal.velmora.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAcceptedSignalUrl(c.url, hosts), c.accepted) << c.url;
  EXPECT_TRUE(isAcceptedToken("abc!~"));
  EXPECT_FALSE(isAcceptedToken("a b"));
  EXPECT_FALSE(isAcceptedToken("a\tb"));
  EXPECT_FALSE(isAcceptedToken(""));
  EXPECT_FALSE(isAcceptedToken(std::string(16385, 'a')));
  EXPECT_TRUE(isAcceptedToken(std::string(16384, 'a')));
}

TEST(PipeProtocol, LogTextCannotForgeLines) {
  EXPECT_EQ(escapeForLog("a\nb\x7f\x01\\"), "a\\x0ab\\x7f\\x01\\");
  EXPECT_TRUE(mayLogRequestText(std::string(64, 'a')));
  EXPECT_FALSE(mayLogRequestText(std::string(65, 'a')));
  EXPECT_FALSE(mayLogRequestText(R"({"auth_token":"secret"})"));
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(ServiceLog::formatLine(t, "pipe_created", 0), "2026-12-16T08:05:09Z pipe_created\n");
  EXPECT_EQ(ServiceLog::formatLine(t, "host_missing", 2), "2026-12-16T08:05:09Z host_missing error=2\n");
  std::string cut = ServiceLog::formatLine(t, std::string(600, 'e'), 0);
  EXPECT_EQ(cut.size(), 511u);
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_EQ(decimalSessionId("12"), 12u);
  EXPECT_FALSE(decimalSessionId("c1"));
  EXPECT_FALSE(decimalSessionId(""));
  EXPECT_FALSE(decimalSessionId("4294967296"));
}

TEST(ServiceConfigFile, ReadsKnownKeysAndRefusesTheRest) {
  std::string error;
  auto config = parseTestConfig(
      "# test\nsocket_folder=/tmp/x/run\nstate_folder=/tmp/x/state\nunit_folder=/tmp/x/units\n"
      "systemctl=/tmp/x/systemctl\nunder_systemd=1\nsignalling_host=127.0.0.1.test\n\n"
      "accepted_client=bench_client\nhost_program=bench_host\n",
      ServiceConfig{}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->socketPath(), "/tmp/x/run/OrvaneRemoteServiceV1");
  EXPECT_EQ(config->stateFolder, "/tmp/x/state");
  EXPECT_EQ(config->underSystemd, true);
  EXPECT_EQ(config->signallingHosts, std::vector<std::string>{"127.0.0.1.test"});
  EXPECT_EQ(config->acceptedClient, "bench_client");
  EXPECT_EQ(config->hostPath(), config->programFolder / "bench_host");
  const ServiceConfig defaults;
  EXPECT_EQ(defaults.socketPath(), "/run/OrvaneRemoteService/OrvaneRemoteServiceV1");
  EXPECT_EQ(defaults.stateFolder, "/var/lib/OrvaneRemoteService");
  EXPECT_EQ(defaults.acceptedClient, "velmora_desktop_assistant");
  const char* bad[] = {"socket_folder=relative\n",
                       "colour=blue\n",
                       "noequals\n",
                       "under_systemd=yes\n",
                       "signalling_host=a\nsignalling_host=b\nsignalling_host=c\n",
                       "signalling_host=a/b\n",
                       "host_program=../x\n",
                       "accepted_client=a/b\n"};
  for (const char* text : bad) EXPECT_FALSE(parseTestConfig(text, ServiceConfig{}, &error)) << text;
  EXPECT_FALSE(parseTestConfig(std::string("state_folder=/a\0b\n", 17), ServiceConfig{}, &error));
}

TEST(HostDiagnostics, OnlyShortYesLikeValuesSendStandardErrorToTheLog) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true},     {"yes", true}, {"Y", true}, {"y2345678", false}, {"yes1234", true},
                        {"true", false}, {"0", false},  {"", false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(diagnosticsRequested(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(ServiceLogFile, StartsAfreshAtItsCapKeepingTheFullOneAndNeverFollowsALink) {
  testing_support::TempDir state;
  ServiceLog log(state.path());
  const auto file = state / "logs" / "service.log";
  const auto previous = state / "logs" / "service.log.1";
  for (std::size_t size : {std::size_t{5242880}, std::size_t{5242879}}) {
    std::filesystem::remove(previous);
    log.write("first");
    std::filesystem::resize_file(file, size);
    log.write("next");
    auto after = std::filesystem::file_size(file);
    if (size == 5242880) {
      EXPECT_EQ(after, std::string("2026-12-16T08:05:09Z next\n").size());
      ASSERT_TRUE(std::filesystem::exists(previous));
      EXPECT_EQ(std::filesystem::file_size(previous), size) << "the full log, kept whole";
      EXPECT_EQ(std::filesystem::status(previous).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_EQ(after, size + std::string("2026-12-16T08:05:09Z next\n").size());
      EXPECT_FALSE(std::filesystem::exists(previous));
    }
  }
  EXPECT_EQ(std::filesystem::status(state / "logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Links: the folder or the file itself.
  testing_support::TempDir other;
  std::filesystem::remove_all(state / "logs");
  std::filesystem::create_directory_symlink(other.path(), state / "logs");
  log.write("through a link");
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  std::filesystem::remove(state / "logs");
  std::filesystem::create_directory(state / "logs");
  std::filesystem::create_symlink(other / "target", file);
  EXPECT_EQ(log.open("service.log"), -1);
  EXPECT_FALSE(std::filesystem::exists(other / "target"));
}

TEST(RefusalLog, LogsTheFirstOfEachIntervalAndSumsUpTheRest) {
  using Clock = RefusalLog::Clock;
  RefusalLog log(std::chrono::milliseconds(1000));
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(log.take(1001, "verify_client_wrong_user", at(0)));
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(log.take(1001, "verify_client_wrong_user", at(i)));
  EXPECT_TRUE(log.take(1001, "verify_client_wrong_name", at(10))) << "another reason is logged once too";
  EXPECT_TRUE(log.take(1002, "verify_client_wrong_user", at(20))) << "as is another uid";
  EXPECT_EQ(log.nextSummary(), at(1000));
  EXPECT_TRUE(log.summaries(at(999)).empty());
  EXPECT_EQ(log.summaries(at(1000)),
            std::vector<std::string>{"refused_clients uid=1001 reason=verify_client_wrong_user count=500"});
  EXPECT_FALSE(log.nextSummary()) << "nothing counted is left";
  EXPECT_TRUE(log.take(1001, "verify_client_wrong_user", at(1001))) << "a new interval begins in full";
  EXPECT_FALSE(log.take(1001, "verify_client_wrong_user", at(1002)));
  EXPECT_EQ(log.summaries(at(1003), true),
            std::vector<std::string>{"refused_clients uid=1001 reason=verify_client_wrong_user count=1"});
}

TEST(ClientEnvironment, FindsTheFirstWholeEntryAndPassesOnlyPlainPaths) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view block;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"HOME=/h\0XAUTHORITY=/run/a\0"sv, "/run/a"sv},
      {"XAUTHORITY=/first\0XAUTHORITY=/second"sv, "/first"sv},
      {"XAUTHORITYX=/no\0"sv, std::nullopt},
      {"NOT_XAUTHORITY=/no\0"sv, std::nullopt},
      {"XAUTHORITY=/last-without-its-nul"sv, "/last-without-its-nul"sv},
      {"XAUTHORITY="sv, ""sv},
      {"XAUTHORITY"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(environmentValue(c.block, "XAUTHORITY"), c.value) << escapeForLog(c.block);
  EXPECT_TRUE(isPlainAbsolutePath("/run/user/1000/gdm/Xauthority"));
  for (std::string_view refused : {""sv, "relative/path"sv, "/with\nline"sv, "/with\x7f"sv})
    EXPECT_FALSE(isPlainAbsolutePath(refused)) << escapeForLog(refused);
  EXPECT_FALSE(isPlainAbsolutePath("/" + std::string(4095, 'a')));
}

}  // namespace
