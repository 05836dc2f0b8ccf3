// Host readiness: the remote-permissions channel as the app reads it (a host handler on the
// in-process messenger answers as the test sets), and the readiness state of the screens.
#include <gtest/gtest.h>

#include "application/remote_desktop/remote_host_permissions_controller.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "qt_test_support.h"
#include "tests/support/encodable_maps.h"

namespace velmora {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using testing_support::awaitTask;

using test_support::mapOf;

class PermissionsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> r) {
      calls.push_back(call.method);
      if (call.method == "wakeAddress") {
        wakeArgument = call.arguments;
        r->success(EncodableValue("aa:bb:cc:00:11:22"));
      } else if (call.method == "capabilities") {
        if (errorCode) {
          r->error(*errorCode, "denied");
        } else {
          r->success(reply);
        }
      } else if (call.method.rfind("request", 0) == 0) {
        r->success();
      } else {
        r->notImplemented();
      }
    });
  }
  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), PlatformRemoteHostAdapter::kChannel};
  bool programPresent = true;
  PlatformRemoteHostAdapter adapter{messenger.appSide(), [this] { return programPresent; }};
  EncodableValue reply;
  std::optional<std::string> errorCode;
  EncodableValue wakeArgument;
  std::vector<std::string> calls;
};

const EncodableValue kAllGranted = mapOf({{"screenCapture", EncodableValue(true)},
                                          {"accessibility", EncodableValue(true)},
                                          {"inputMonitoring", EncodableValue(true)},
                                          {"peripheralKeyboard", EncodableValue(true)},
                                          {"peripheralMouse", EncodableValue(false)}});

TEST_F(PermissionsChannelTest, ReadingsFollowTheReplyTheProgramAndTheChannel) {
  struct Case {
    const char* name;
    bool program;
    EncodableValue reply;
    std::optional<std::string> error;
    RemoteHostCapabilities expected;
  };
  const Case cases[] = {
      {"granted", true, kAllGranted, {}, {true, true, true, true, true, false, std::nullopt}},
      {"program missing",
       false,
       kAllGranted,
       {},
       {false, true, true, true, true, false, "native_rtc_host_unavailable"}},
      {"text true is not granted",
       true,
       mapOf({{"screenCapture", EncodableValue("true")},
              {"accessibility", EncodableValue(true)},
              {"failureCode", EncodableValue("capture_blocked")}}),
       {},
       {true, false, true, false, false, false, "capture_blocked"}},
      {"code with no program",
       false,
       mapOf({{"failureCode", EncodableValue("x")}}),
       {},
       {false, false, false, false, false, false, "native_rtc_host_unavailable"}},
      {"non-text code",
       true,
       mapOf({{"failureCode", EncodableValue(int32_t{3})}}),
       {},
       {true, false, false, false, false, false, std::nullopt}},
      {"null reply",
       true,
       EncodableValue(),
       {},
       {false, false, false, false, false, false, "permission_bridge_unavailable"}},
      {"host error",
       true,
       kAllGranted,
       "permission_denied",
       {false, false, false, false, false, false, "permission_denied"}},
  };
  for (const Case& c : cases) {
    programPresent = c.program;
    reply = c.reply;
    errorCode = c.error;
    EXPECT_EQ(awaitTask(adapter.capabilities()), c.expected) << c.name;
  }
  reply = EncodableValue("not a map");
  errorCode.reset();
  EXPECT_THROW(awaitTask(adapter.capabilities()), std::runtime_error);
}

TEST_F(PermissionsChannelTest, WithoutAHandlerTheBridgeIsUnavailableAndNoWakeAddress) {
  host.clearHandler();
  EXPECT_EQ(awaitTask(adapter.capabilities()),
            (RemoteHostCapabilities{false, false, false, false, false, false, "permission_bridge_unavailable"}));
  EXPECT_EQ(awaitTask(adapter.wakeAddress(QStringLiteral("http://192.168.1.20:39001"))), QString());
}

TEST_F(PermissionsChannelTest, WakeAddressAsksWithTheUrlsHostOnlyWhenThereIsOne) {
  EXPECT_EQ(awaitTask(adapter.wakeAddress(QStringLiteral("http://192.168.1.20:39001/base"))),
            QStringLiteral("aa:bb:cc:00:11:22"));
  ASSERT_TRUE(wakeArgument.is<std::string>());
  EXPECT_EQ(wakeArgument.as<std::string>(), "192.168.1.20");
  calls.clear();
  for (const char* url : {"", "not a url", "file:///tmp/x"}) {
    EXPECT_EQ(awaitTask(adapter.wakeAddress(QString::fromUtf8(url))), QString()) << url;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(PermissionsChannelTest, APermissionRequestIsFollowedByAFreshReading) {
  reply = kAllGranted;
  const RemoteHostCapabilities after = awaitTask(adapter.requestPermission(RemoteHostPermission::accessibility));
  EXPECT_TRUE(after.ready());
  EXPECT_EQ(calls, (std::vector<std::string>{"requestAccessibility", "capabilities"}));
}

// The readiness state over a reader the test answers by hand.
class ReadinessTest : public ::testing::Test {
 protected:
  RemoteHostPermissionsController make() {
    return RemoteHostPermissionsController([this]() -> QCoro::Task<RemoteHostCapabilities> {
      ++reads;
      Completer<> g;
      gates.push_back(g);
      co_await g;
      if (fail) throw std::runtime_error("bridge broke");
      RemoteHostCapabilities answer = next;
      co_return answer;
    });
  }
  void release() {
    auto pending = std::move(gates);
    gates.clear();
    for (auto& g : pending) g.complete();
  }
  int reads = 0;
  bool fail = false;
  RemoteHostCapabilities next{true, true, true, false, false, false, std::nullopt};
  std::vector<Completer<>> gates;
};

TEST_F(ReadinessTest, StatusTextsFollowTheFirstRuleThatHolds) {
  std::unique_ptr<RemoteHostPermissionsController> c(
      new RemoteHostPermissionsController([this]() -> QCoro::Task<RemoteHostCapabilities> {
        RemoteHostCapabilities answer = next;
        if (fail) throw std::runtime_error("bridge broke");
        co_return answer;
      }));
  EXPECT_EQ(c->status(true), QStringLiteral("被控就绪"));
  EXPECT_TRUE(c->ready(true));
  EXPECT_EQ(c->status(false), QStringLiteral("设备待同步"));
  EXPECT_FALSE(c->ready(false));

  next.failureCode = "capture_blocked";
  awaitTask(c->refresh());
  EXPECT_EQ(c->status(true), QStringLiteral("被控就绪"));  // the code does not enter `ready`
  EXPECT_FALSE(c->ready(true));                            // but a coded reading is never disclosed

  next = RemoteHostCapabilities{false, true, true, true, true, true, "native_rtc_host_unavailable"};
  awaitTask(c->refresh());
  EXPECT_EQ(c->status(true), QStringLiteral("远控组件不可用"));
  next = RemoteHostCapabilities{true, false, true, true, true, true, std::nullopt};
  awaitTask(c->refresh());
  EXPECT_EQ(c->status(true), QStringLiteral("待授权"));

  fail = true;
  awaitTask(c->refresh());
  EXPECT_TRUE(c->readFailed());
  EXPECT_EQ(c->status(true), QStringLiteral("权限读取失败"));
  EXPECT_EQ(c->message().value_or(""), QStringLiteral("无法读取系统权限状态，请重试。"));
  EXPECT_FALSE(c->ready(true));

  fail = false;
  next = RemoteHostCapabilities{true, false, true, true, true, true, std::nullopt};
  awaitTask(c->refresh());  // a good read after a failed one clears both, even when not ready
  EXPECT_FALSE(c->readFailed());
  EXPECT_FALSE(c->message().has_value());
}

TEST_F(ReadinessTest, ARefreshWhileOneRunsJoinsItAndTheFirstStatusIsChecking) {
  auto c = make();
  EXPECT_EQ(c.status(true), QStringLiteral("检查权限中"));
  EXPECT_TRUE(c.checking());
  auto joined = c.refresh();
  EXPECT_EQ(reads, 1);
  release();
  awaitTask(std::move(joined));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(c.checking());
  EXPECT_EQ(c.status(true), QStringLiteral("被控就绪"));
}

TEST_F(ReadinessTest, AReadingThatEndsAfterDisposeChangesNothing) {
  auto c = make();
  int notices = 0;
  QObject::connect(&c, &RemoteHostPermissionsController::changed, [&] { ++notices; });
  c.dispose();
  release();
  EXPECT_FALSE(c.capabilities().has_value());
  EXPECT_EQ(notices, 0);
}

}  // namespace
}  // namespace velmora
