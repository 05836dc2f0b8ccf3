// The remote-service bridge against a scripted service on a real seqpacket socket in the test.
#include "native_rtc_service_bridge.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;
using platform::SeqpacketListener;
using platform::SeqpacketSocket;
using platform::SeqpacketWait;
using testing_support::awaitTask;
using testing_support::spinUntil;
using Kind = MethodResponse::Kind;
using namespace std::chrono_literals;

const std::string kStartReply = R"({"ok":true,"host_running":true,"host_rid":16384,"exit_status":true})";
const std::string kBusy = R"({"ok":false,"error":"service_busy"})";

EncodableValue args(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  EncodableMap map;
  for (const auto& [k, v] : members) map.emplace_back(EncodableValue(k), v);
  return EncodableValue(std::move(map));
}

QCoro::Task<MethodResponse> respond(channels::MethodChannel* channel, std::string method, EncodableValue arguments) {
  co_return co_await channel->respond(std::move(method), std::move(arguments));
}

NativeRtcServiceOptions options(const std::function<void(NativeRtcServiceOptions&)>& change) {
  NativeRtcServiceOptions o;
  change(o);
  return o;
}

QCoro::Task<void> startAndNote(channels::MethodChannel* app, bool* answered) {
  EncodableValue arguments = args({{"signal_url", "wss://x/y"}, {"auth_token", "t"}});
  co_await app->respond("start", std::move(arguments));
  *answered = true;
}

std::string exitNotice(const std::string& digits) { return std::string(1, '\0') + "host_exit " + digits; }

// A service that runs a script for each connection, one after another, on its own thread.
class ScriptedService {
 public:
  using Script = std::function<void(SeqpacketSocket&)>;
  explicit ScriptedService(const std::string& path) : listener_(*SeqpacketListener::listen(path, 0600)) {}
  ~ScriptedService() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }
  void serve(std::vector<Script> scripts) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        SeqpacketSocket client;
        if (!listener_.accept(client, SeqpacketWait::within(30s).orWake(stop_)).ok()) return;
        script(client);
      }
    });
  }
  int stopFd() const { return stop_; }

 private:
  SeqpacketListener listener_;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::thread thread_;
};

std::string receive(SeqpacketSocket& s, std::chrono::milliseconds limit = 20s) {
  std::string message;
  s.receive(message, 1 << 20, SeqpacketWait::within(limit));
  return message;
}

struct Harness {
  explicit Harness(NativeRtcServiceOptions options = {}) {
    if (options.socketPath == kRemoteServiceSocket) options.socketPath = (dir / "service").string();
    options.serviceUid = ::getuid();
    if (!options.consoleSession) options.consoleSession = [] { return std::optional<uint32_t>(7); };
    bridge = std::make_unique<NativeRtcServiceBridge>(messenger.hostSide(), options);
    app.setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
      if (call.method == "native_output") outputs.push_back(call.arguments.as<std::string>());
      if (call.method == "native_exit") exits.push_back(call.arguments);
      r->success();
    });
  }
  ~Harness() { bridge.reset(); }
  MethodResponse call(const std::string& method, EncodableValue arguments = {}) {
    return awaitTask(respond(&app, method, std::move(arguments)), 30000);
  }
  MethodResponse start(const std::string& url = "wss://signal.velmora.com/rtc", const std::string& token = "tok") {
    return call("start", args({{"signal_url", url}, {"auth_token", token}, {"session_id", int32_t{99}}}));
  }
  std::string path() const { return (dir / "service").string(); }
  testing_support::TempDir dir;
  channels::InProcessMessenger messenger;
  std::unique_ptr<NativeRtcServiceBridge> bridge;
  channels::MethodChannel app{messenger.appSide(), kNativeRtcServiceChannel};
  std::vector<std::string> outputs;
  std::vector<EncodableValue> exits;
};

void expectError(const MethodResponse& r, const std::string& code, const std::string& message) {
  ASSERT_EQ(r.kind, Kind::kError);
  EXPECT_EQ(r.error.code, code);
  EXPECT_EQ(r.error.message.value_or("<none>"), message);
}

void expectTrue(const MethodResponse& r) {
  ASSERT_EQ(r.kind, Kind::kSuccess) << r.error.code;
  ASSERT_TRUE(r.value.is<bool>());
  EXPECT_TRUE(r.value.as<bool>());
}

TEST(NativeRtcServiceBridge, StatusTellsAnsweringAbsentAndBusyApart) {
  Harness h(options([](NativeRtcServiceOptions& o) { o.busyRetry = 300ms; }));
  MethodResponse absent = h.call("status");
  ASSERT_EQ(absent.kind, Kind::kSuccess);
  EXPECT_EQ(absent.value, EncodableValue(false));
  ScriptedService service(h.path());
  std::vector<ScriptedService::Script> scripts;
  scripts.push_back([](SeqpacketSocket& s) {
    EXPECT_EQ(receive(s), R"({"op":"status"})");
    s.send(R"({"service_ok":true,"host_running":false,"host_rid":16384,"active_session":7})",
           SeqpacketWait::unlimited());
  });
  // Then a service that is busy for every try within the retry time.
  for (int i = 0; i < 100; ++i)
    scripts.push_back([](SeqpacketSocket& s) { s.send(kBusy, SeqpacketWait::unlimited()); });
  service.serve(std::move(scripts));
  expectTrue(h.call("status"));
  expectError(h.call("status"), "service_busy", "NativeRtc service pipe is occupied");
  expectError(h.start(), "service_busy", "NativeRtc service pipe is occupied");
  EXPECT_EQ(h.call("other").kind, Kind::kNotImplemented);
}

TEST(NativeRtcServiceBridge, RelaysOutputAndEndsOnTheExitNotice) {
  Harness h;
  ScriptedService service(h.path());
  std::atomic<bool> acknowledged{false};
  service.serve({[&](SeqpacketSocket& s) {
    // The console session is the bridge's own; the app's session_id is ignored; quotes and
    // backslashes reach the service escaped.
    EXPECT_EQ(receive(s), R"({"op":"start_host","session_id":7,"signal_url":"wss://signal.velmora.com/a\"b",)"
                          R"("auth_token":"t\\k"})");
    s.send(kStartReply, SeqpacketWait::unlimited());
    for (const std::string& m : {std::string("rtc\tanswer\t1\t0\t\tv=0\n"), exitNotice("0") + "\n", exitNotice(""),
                                 exitNotice("4294967296"), exitNotice("12a")})
      s.send(m, SeqpacketWait::unlimited());
    s.send(exitNotice("0"), SeqpacketWait::unlimited());
    acknowledged = receive(s) == "host_exit_ack\n";
  }});
  expectTrue(h.start("wss://signal.velmora.com/a\"b", "t\\k"));
  ASSERT_TRUE(spinUntil([&] { return !h.exits.empty(); }, 20000));
  EXPECT_EQ(h.outputs, (std::vector<std::string>{"rtc\tanswer\t1\t0\t\tv=0\n", exitNotice("0") + "\n", exitNotice(""),
                                                 exitNotice("4294967296"), exitNotice("12a")}));
  EXPECT_EQ(h.exits, std::vector<EncodableValue>{EncodableValue(int64_t{0})});
  EXPECT_TRUE(spinUntil([&] { return acknowledged.load(); }, 20000));
}

TEST(NativeRtcServiceBridge, WithoutExitNoticesEveryMessageIsOutputAndTheEndIsNull) {
  Harness h;
  ScriptedService service(h.path());
  service.serve({[&](SeqpacketSocket& s) {
    receive(s);
    s.send(R"({"ok":true,"host_running":true})", SeqpacketWait::unlimited());
    s.send(exitNotice("5"), SeqpacketWait::unlimited());
  }});
  expectTrue(h.start());
  ASSERT_TRUE(spinUntil([&] { return !h.exits.empty(); }, 20000));
  EXPECT_EQ(h.outputs, std::vector<std::string>{exitNotice("5")});
  EXPECT_EQ(h.exits, std::vector<EncodableValue>{EncodableValue()});
}

TEST(NativeRtcServiceBridge, StartFailures) {
  Harness h(options([](NativeRtcServiceOptions& o) { o.startReplyLimit = 300ms; }));
  ScriptedService service(h.path());
  service.serve({[](SeqpacketSocket& s) {
                   receive(s);
                   s.send(R"({"ok":false,"error":"host_start_rejected"})", SeqpacketWait::unlimited());
                 },
                 [&service](SeqpacketSocket& s) {  // silent: the start gives up after its limit
                   receive(s);
                   std::string none;
                   s.receive(none, 64, SeqpacketWait::within(20s).orWake(service.stopFd()));
                 }});
  expectError(h.start(), "service_start_failed", "Windows service mode unavailable");
  expectError(h.start(), "service_start_failed", "Windows service mode unavailable");
  expectError(h.start("", "tok"), "service_start_failed", "Windows service mode unavailable");
  expectError(h.start("wss://x", ""), "service_start_failed", "Windows service mode unavailable");
  expectError(h.call("start", EncodableValue("no map")), "service_start_failed", "Windows service mode unavailable");
  Harness noConsole(
      options([](NativeRtcServiceOptions& o) { o.consoleSession = [] { return std::optional<uint32_t>(); }; }));
  expectError(noConsole.start(), "service_start_failed", "Windows service mode unavailable");
  EXPECT_TRUE(h.exits.empty());
}

TEST(NativeRtcServiceBridge, WritesLongLinesInPieces) {
  // A small send buffer, so that a long line goes in several messages.
  Harness h(options([](NativeRtcServiceOptions& o) {
    o.writeLimit = 20s;
    o.sendBufferBytes = 32768;
  }));
  expectError(h.call("write", args({{"line", "ready 0 0 - -"}})), "service_write_failed",
              "NativeRtc service pipe is closed");
  ScriptedService service(h.path());
  std::vector<std::size_t> sizes;
  std::string joined;
  std::atomic<bool> readAll{false};
  service.serve({[&](SeqpacketSocket& s) {
    receive(s);
    s.send(kStartReply, SeqpacketWait::unlimited());
    // 262,144 bytes and its line feed in 17 messages, then a line that had one already.
    while (joined.size() < 262145 + 14) {
      std::string m = receive(s);
      if (m.empty()) break;
      sizes.push_back(m.size());
      joined += m;
    }
    readAll = true;
    std::string rest;
    while (s.receive(rest, 1 << 20, SeqpacketWait::within(20s).orWake(service.stopFd())).ok()) {
    }
  }});
  expectTrue(h.start());
  expectTrue(h.call("write", args({{"line", "candidate " + std::string(262134, 'c')}})));
  expectTrue(h.call("write", args({{"line", "ready 0 0 - -\n"}})));
  ASSERT_TRUE(spinUntil([&] { return readAll.load(); }, 20000));
  ASSERT_EQ(sizes.size(), 18u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sizes[static_cast<std::size_t>(i)], 16384u);
  EXPECT_EQ(sizes[16], 1u);
  EXPECT_EQ(joined.substr(262145), "ready 0 0 - -\n");
  expectError(h.call("write", args({{"line", std::string(262145, 'c')}})), "service_write_failed",
              "NativeRtc service pipe is closed");
  expectError(h.call("write", args({{"line", ""}})), "service_write_failed", "NativeRtc service pipe is closed");
  expectError(h.call("write", EncodableValue("x")), "service_write_failed", "NativeRtc service pipe is closed");
  EXPECT_TRUE(h.exits.empty());
}

TEST(NativeRtcServiceBridge, AHalfWrittenLineShutsTheSession) {
  Harness h(options([](NativeRtcServiceOptions& o) {
    o.writeLimit = 300ms;
    o.sendBufferBytes = 32768;
  }));
  ScriptedService service(h.path());
  std::atomic<bool> sawEnd{false};
  int resume = ::eventfd(0, EFD_CLOEXEC);
  service.serve({[&](SeqpacketSocket& s) {
    receive(s);
    s.send(kStartReply, SeqpacketWait::unlimited());
    // Reads nothing until told: the long line cannot be written whole. Then what did go is
    // read, and the connection turns out shut.
    platform::waitReadable(resume, SeqpacketWait::within(20s).orWake(service.stopFd()));
    std::string rest;
    while (s.receive(rest, 1 << 20, SeqpacketWait::within(20s).orWake(service.stopFd())).ok()) {
    }
    sawEnd = true;
  }});
  expectTrue(h.start());
  // A few pieces go, then one times out; the session ends as a broken pipe.
  MethodResponse stuck = h.call("write", args({{"line", "candidate " + std::string(262134, 'c')}}));
  expectError(stuck, "service_write_failed", "NativeRtc service pipe is closed");
  uint64_t one = 1;
  ASSERT_EQ(::write(resume, &one, sizeof one), 8);
  ASSERT_TRUE(spinUntil([&] { return !h.exits.empty(); }, 20000));
  EXPECT_EQ(h.exits, std::vector<EncodableValue>{EncodableValue(int64_t{109})});
  EXPECT_TRUE(spinUntil([&] { return sawEnd.load(); }, 20000));
  expectError(h.call("write", args({{"line", "ready 0 0 - -"}})), "service_write_failed",
              "NativeRtc service pipe is closed");
  ::close(resume);
}

TEST(NativeRtcServiceBridge, StopAndRestartEndSessionsWithoutAnExit) {
  Harness h;
  expectTrue(h.call("stop"));
  ScriptedService service(h.path());
  std::atomic<int> closed{0};
  auto session = [&](const std::string& output) {
    return [&closed, output](SeqpacketSocket& s) {
      receive(s);
      s.send(kStartReply, SeqpacketWait::unlimited());
      s.send(output, SeqpacketWait::unlimited());
      std::string rest;
      while (s.receive(rest, 1 << 20, SeqpacketWait::within(20s)).ok()) {
      }
      ++closed;
    };
  };
  service.serve({session("first"), session("second")});
  expectTrue(h.start());
  ASSERT_TRUE(spinUntil([&] { return h.outputs.size() == 1; }, 20000));
  // A new start ends the running session first; then stop ends the second.
  expectTrue(h.start());
  ASSERT_TRUE(spinUntil([&] { return h.outputs.size() == 2; }, 20000));
  EXPECT_EQ(closed.load(), 1);
  expectTrue(h.call("stop"));
  expectTrue(h.call("stop"));
  ASSERT_TRUE(spinUntil([&] { return closed.load() == 2; }, 20000));
  EXPECT_EQ(h.outputs, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(h.exits.empty());
  expectError(h.call("write", args({{"line", "ready 0 0 - -"}})), "service_write_failed",
              "NativeRtc service pipe is closed");
}

TEST(NativeRtcServiceBridge, GoesAwayWithWorkPending) {
  {
    // A start waits for a reply that never comes.
    Harness h(options([](NativeRtcServiceOptions& o) { o.startReplyLimit = 60s; }));
    ScriptedService service(h.path());
    service.serve({[&service](SeqpacketSocket& s) {
      std::string none;
      while (s.receive(none, 1 << 20, SeqpacketWait::within(60s).orWake(service.stopFd())).ok()) {
      }
    }});
    bool answered = false;
    auto pending = startAndNote(&h.app, &answered);
    spinUntil([] { return false; }, 50);
    h.bridge.reset();
    // The call is answered (as unhandled) rather than left hanging.
    EXPECT_TRUE(spinUntil([&] { return answered; }, 20000));
  }
  {
    // A session is being read.
    Harness h;
    ScriptedService service(h.path());
    service.serve({[&service](SeqpacketSocket& s) {
      receive(s);
      s.send(kStartReply, SeqpacketWait::unlimited());
      std::string none;
      while (s.receive(none, 1 << 20, SeqpacketWait::within(60s).orWake(service.stopFd())).ok()) {
      }
    }});
    expectTrue(h.start());
    h.bridge.reset();
    EXPECT_TRUE(h.exits.empty());
  }
}

}  // namespace
}  // namespace velmora::host
