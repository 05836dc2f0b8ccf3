// The pre-login bridge against services on real seqpacket sockets in the test, and systemd's
// view of the service from the systemd1 fake on a private system bus.
#include "win_prelogin_bridge.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "channels/method_channel.h"
#include "common/system_bus.h"
#include "common/temp_dir.h"
#include "platform/seqpacket.h"
#include "qt_test_support.h"

namespace velmora::host {
namespace {

using channels::EncodableValue;
using channels::MethodResponse;
using platform::SeqpacketListener;
using platform::SeqpacketSocket;
using platform::SeqpacketWait;
using testing_support::awaitTask;
using testing_support::spinUntil;
using Kind = MethodResponse::Kind;
using namespace std::chrono_literals;

QCoro::Task<MethodResponse> respond(channels::MethodChannel* channel, std::string method, EncodableValue arguments) {
  co_return co_await channel->respond(std::move(method), std::move(arguments));
}

QCoro::Task<void> callAndKeep(channels::MethodChannel* channel, std::string command,
                              std::optional<MethodResponse>* into) {
  *into = co_await channel->respond("command", EncodableValue(std::move(command)));
}

// A service on its own thread: each connection gets the reply the test gives (none: it reads
// the command and stays mute until the test ends).
class Service {
 public:
  explicit Service(const std::string& path) : listener_(*SeqpacketListener::listen(path, 0666)) {}
  ~Service() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }
  void answer(std::optional<std::string> reply) {
    thread_ = std::thread([this, reply] {
      for (;;) {
        SeqpacketSocket client;
        if (!listener_.accept(client, SeqpacketWait::unlimited().orWake(stop_)).ok()) return;
        std::string command;
        client.receive(command, 4096, SeqpacketWait::within(10s));
        {
          std::lock_guard lock(lock_);
          commands_.push_back(command);
        }
        if (reply) {
          client.send(*reply, SeqpacketWait::within(2s));
        } else {
          platform::waitReadable(stop_, SeqpacketWait::unlimited());
          return;
        }
      }
    });
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(lock_);
    return commands_;
  }

 private:
  SeqpacketListener listener_;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

struct Harness {
  explicit Harness(std::function<std::optional<pid_t>()> servicePid = [] { return std::optional<pid_t>(::getpid()); }) {
    WinPreloginOptions options;
    options.socketPath = path();
    options.servicePid = std::move(servicePid);
    bridge = std::make_unique<WinPreloginBridge>(messenger.hostSide(), options);
  }
  MethodResponse call(EncodableValue argument, const std::string& method = "command") {
    return awaitTask(respond(&app, method, std::move(argument)), 15000);
  }
  std::string command(const std::string& text) {
    MethodResponse r = call(EncodableValue(text));
    EXPECT_EQ(r.kind, Kind::kSuccess) << text.substr(0, 40);
    return r.kind == Kind::kSuccess ? r.value.as<std::string>() : std::string();
  }
  std::string path() const { return (dir / "prelogin.v1").string(); }
  testing_support::TempDir dir{"prelogin-bridge"};
  channels::InProcessMessenger messenger;
  std::unique_ptr<WinPreloginBridge> bridge;
  channels::MethodChannel app{messenger.appSide(), kPreloginHeartbeatChannel};
};

TEST(WinPreloginBridge, PassesCommandsAndRepliesUnchanged) {
  Harness h;
  Service service(h.path());
  const std::string reply = "enabled\t" + std::string(64, 'a') + "\tdev-1\t3";
  service.answer(reply);
  EXPECT_EQ(h.command("status"), reply);
  const std::string longest(1024, 'x');
  EXPECT_EQ(h.command(longest), reply);
  EXPECT_EQ(h.command(std::string(1025, 'x')), "invalid");
  EXPECT_EQ(h.command(""), "invalid");
  EXPECT_EQ(service.commands(), (std::vector<std::string>{"status", longest})) << "nothing else reached the socket";
  EXPECT_EQ(h.call(EncodableValue(int32_t{1})).kind, Kind::kNotImplemented);
  EXPECT_EQ(h.call(EncodableValue("status"), "status").kind, Kind::kNotImplemented);
}

TEST(WinPreloginBridge, NamesWhatStoodInTheWay) {
  {
    Harness h;
    EXPECT_EQ(h.command("status"), "pipe_unavailable") << "no service";
  }
  {
    // Something at the path that is not a message socket.
    Harness h;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", h.path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(h.command("status"), "pipe_mode_failed");
    ::close(fd);
  }
  for (auto pid : {std::optional<pid_t>(), std::optional<pid_t>(::getppid())}) {
    Harness h([pid] { return pid; });
    Service other(h.path());
    other.answer("enabled\tforged");
    EXPECT_EQ(h.command("status"), "pipe_server_unverified") << (pid ? "another process" : "not running");
  }
}

TEST(WinPreloginBridge, AsksSystemdWhichProcessIsTheService) {
  testing_support::SystemBus bus;
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::vector<std::string> units;
    const char* reply;
  };
  const Case cases[] = {
      {{"--unit=OrvanePreloginHeartbeat.service," + self + ",running"}, "disabled"},
      {{"--unit=OrvanePreloginHeartbeat.service," + self + ",stop-sigterm"}, "pipe_server_unverified"},
      {{"--unit=OrvanePreloginHeartbeat.service,0,running"}, "pipe_server_unverified"},
      {{"--unit=OrvaneRemoteService.service," + self + ",running"}, "pipe_server_unverified"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"systemd1"};
    arguments.insert(arguments.end(), c.units.begin(), c.units.end());
    testing_support::BusFake systemd(bus, VELMORA_DBUS_FAKES, arguments);
    Harness h(nullptr);
    Service service(h.path());
    service.answer("disabled");
    EXPECT_EQ(h.command("status"), c.reply) << c.units[0];
  }
  if (previous)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(WinPreloginBridge, AMuteServiceIsGivenUpAfterTwoSecondsAndOneCommandRunsAtATime) {
  Harness h;
  Service service(h.path());
  service.answer(std::nullopt);
  std::optional<MethodResponse> first;
  const auto sent = std::chrono::steady_clock::now();
  auto task = callAndKeep(&h.app, "status", &first);
  MethodResponse second = h.call(EncodableValue("status"));
  ASSERT_EQ(second.kind, Kind::kError);
  EXPECT_EQ(second.error.code, "busy");
  EXPECT_EQ(second.error.message.value_or("<none>"), "");
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }, 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms);
  ASSERT_EQ(first->kind, Kind::kSuccess);
  EXPECT_EQ(first->value.as<std::string>(), "pipe_reply_unavailable");
}

TEST(WinPreloginBridge, GoingAwayWithAnExchangeUnderWayWaitsForIt) {
  auto h = std::make_unique<Harness>();
  Service service(h->path());
  service.answer(std::nullopt);
  std::optional<MethodResponse> first;
  auto task = callAndKeep(&h->app, "status", &first);
  ASSERT_TRUE(spinUntil([&] { return !service.commands().empty(); }, 15000));
  h->bridge.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(!first || first->kind != Kind::kSuccess) << "dropped, not answered";
}

}  // namespace
}  // namespace velmora::host
