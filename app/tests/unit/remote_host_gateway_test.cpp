// The host side's plain rules: the diagnostics' failure code, the peripheral state line, and the
// gateway's start check against a scripted remote-permissions channel.
#include "application/remote_desktop/remote_host_gateway.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/native_rtc_host_diagnostics.h"
#include "common/temp_dir.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "qt_test_support.h"
#include "tests/support/encodable_maps.h"
#include "tests/support/scripted_native_rtc_service.h"

namespace velmora {
namespace {

using channels::EncodableValue;
using test_support::mapOf;
using testing_support::awaitTask;

TEST(NativeRtcHostDiagnostics, RecordsTheFirstHealthFailureAndNonZeroExits) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exitCode;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases = {
      {"a clean end", {"rtc_signal_ready elapsed_ms=3", "rtc_media_connected"}, 0, std::nullopt},
      {"the first failure stays",
       {"rtc_desktop_health_failed reason=channel_closed", "rtc_desktop_health_failed reason=host_capture_init_failed"},
       0,
       "host_input_failed"},
      {"capture", {"rtc_desktop_health_failed reason=host_capture_init_failed"}, 1, "host_capture_failed"},
      {"capture recovery", {"rtc_desktop_health_failed reason=capture_recovery_timeout"}, 0, "host_capture_failed"},
      {"encoder start", {"rtc_desktop_health_failed reason=host_encoder_init_failed"}, 0, "host_encoder_failed"},
      {"encoder output", {"rtc_desktop_health_failed reason=host_encoder_output_failed"}, 0, "host_encoder_failed"},
      {"first frame", {"rtc_desktop_health_failed reason=host_encoder_first_frame_timeout"}, 0, "host_encoder_failed"},
      {"input channel", {"rtc_desktop_health_failed reason=channel_missing"}, 0, "host_input_failed"},
      {"congestion", {"rtc_desktop_health_failed reason=channel_congested"}, 0, "host_input_failed"},
      {"reliable input", {"rtc_desktop_health_failed reason=reliable_input_send_failed"}, 0, "host_input_failed"},
      {"an unknown reason", {"rtc_desktop_health_failed reason=gpu_lost"}, 0, "host_transport_failed"},
      {"an empty reason", {"rtc_desktop_health_failed reason="}, 0, "host_transport_failed"},
      {"a non-zero exit line", {"rtc_native_exit code=137"}, 0, "host_transport_failed"},
      {"a negative exit line", {"rtc_native_exit code=-1"}, 0, "host_transport_failed"},
      {"a zero exit line", {"rtc_native_exit code=0"}, 0, std::nullopt},
      {"exit lines that are not numbers",
       {"rtc_native_exit code=", "rtc_native_exit code=12x", "rtc_native_exit code= 3"},
       0,
       std::nullopt},
      {"a non-zero exit code alone", {}, 3, "host_transport_failed"},
      {"lines that only look alike",
       {"rtc_desktop_health_failed", " rtc_desktop_health_failed reason=channel_closed",
        "rtc_desktop_health_failed  reason=channel_closed", "peripheral\tstate\t1\t1\t0"},
       0,
       std::nullopt},
      {"a health failure wins over the exit",
       {"rtc_native_exit code=1", "rtc_desktop_health_failed reason=channel_closed"},
       1,
       "host_input_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeRtcHostDiagnostics diagnostics;
    for (const std::string& line : c.lines) diagnostics.record(line);
    EXPECT_EQ(diagnostics.forExit(c.exitCode), c.expected);
  }
}

TEST(PeripheralStateLine, ExactlyFiveFieldsWithFlagsOfOne) {
  struct Case {
    const char* line;
    std::optional<PeripheralLendingState> state;
  };
  const std::vector<Case> cases = {
      {"peripheral\tstate\t1\t0\t1", PeripheralLendingState{true, false, true}},
      {"peripheral\tstate\t0\t1\t0", PeripheralLendingState{false, true, false}},
      {"peripheral\tstate\t2\t\t1", PeripheralLendingState{false, false, true}},
      {"peripheral\tstate\t1\t0", std::nullopt},
      {"peripheral\tstate\t1\t0\t1\t", std::nullopt},
      {"peripheral\tstate\t1\t0\t1\t1", std::nullopt},
      {"peripheral\treclaim", std::nullopt},
      {"peripheral\terror\t1\t0\t1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(readPeripheralStateLine(c.line), c.state);
  }
}

class OrvaneRemoteHostGatewayTest : public ::testing::Test {
 protected:
  OrvaneRemoteHostGatewayTest() {
    permissions.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
          ++capabilityReads;
          if (call.method == "capabilities") {
            r->success(reading);
          } else {
            r->notImplemented();
          }
        });
  }
  void install(const std::filesystem::path& file) { std::ofstream(file) << "#!/bin/sh\n"; }
  std::optional<QString> startFailure(const QString& kind) {
    RemoteHostSession session;
    session.id = 7;
    session.sessionKind = kind;
    try {
      awaitTask(gateway.start(session));
    } catch (const RemoteHostStartFailure& failure) {
      return failure.code();
    }
    return std::nullopt;
  }
  NativeRtcDesktopHost::Options options() {
    NativeRtcDesktopHost::Options o;
    o.helper = QString::fromStdString((dir / "host").string());
    o.peripheralHelper = QString::fromStdString((dir / "peripheral").string());
    o.apiBase = QUrl("https://127.0.0.1:9/api/v1");
    return o;
  }

  testing_support::TempDir dir;
  channels::InProcessMessenger messenger;
  channels::MethodChannel permissions{messenger.hostSide(), PlatformRemoteHostAdapter::kChannel};
  test_support::ScriptedNativeRtcService service{messenger.hostSide()};
  EncodableValue reading;
  int capabilityReads = 0;
  bool identityConfirmed = true;
  NativeRtcDesktopHost host{messenger.appSide(), options()};
  PlatformRemoteHostAdapter adapter{messenger.appSide(), [this] { return host.available(); }};
  OrvaneRemoteHostGateway gateway{adapter, host, [this] { return identityConfirmed; }};
};

TEST_F(OrvaneRemoteHostGatewayTest, AnUnconfirmedIdentityStopsEverySessionBeforeAnythingRuns) {
  install(dir / "host");
  install(dir / "peripheral");
  reading = mapOf({{"screenCapture", true}, {"accessibility", true}, {"inputMonitoring", true}});
  identityConfirmed = false;
  for (const char* kind : {"desktop", "peripheral"})
    EXPECT_EQ(startFailure(QString::fromLatin1(kind)), QStringLiteral("remote_identity_rebind_required"));
  EXPECT_EQ(capabilityReads, 0);
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(OrvaneRemoteHostGatewayTest, ADesktopSessionNeedsTheProgramCaptureAndInput) {
  struct Case {
    const char* name;
    bool installed;
    EncodableValue reading;
    std::optional<QString> failure;
  };
  const std::vector<Case> cases = {
      {"all granted", true, mapOf({{"screenCapture", true}, {"accessibility", true}}), std::nullopt},
      {"capture without input", true, mapOf({{"screenCapture", true}, {"accessibility", false}}),
       "input_injection_required"},
      {"nothing granted", true, mapOf({{"screenCapture", false}, {"accessibility", false}}), "screen_capture_required"},
      {"input without capture", true, mapOf({{"screenCapture", false}, {"accessibility", true}}),
       "screen_capture_required"},
      {"the host's own code", true, mapOf({{"screenCapture", false}, {"failureCode", "permission_denied"}}),
       "permission_denied"},
      {"a coded reading is never ready", true,
       mapOf({{"screenCapture", true}, {"accessibility", true}, {"failureCode", "console_locked"}}), "console_locked"},
      {"no bridge", true, EncodableValue(), "permission_bridge_unavailable"},
      {"no host program", false, mapOf({{"screenCapture", true}, {"accessibility", true}}),
       "native_rtc_host_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "host");
    if (c.installed) install(dir / "host");
    reading = c.reading;
    EXPECT_EQ(startFailure(QStringLiteral("desktop")), c.failure);
  }
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(OrvaneRemoteHostGatewayTest, APeripheralSessionNeedsOnlyThePeripheralProgram) {
  EXPECT_EQ(startFailure(QStringLiteral("peripheral")), QStringLiteral("peripheral_source_unavailable"));
  install(dir / "peripheral");
  EXPECT_EQ(startFailure(QStringLiteral("peripheral")), std::nullopt);
  EXPECT_EQ(capabilityReads, 0);
  // With nothing running, stop completes; the capability reading is the adapter's.
  awaitTask(gateway.stop());
  reading = mapOf({{"screenCapture", true}, {"accessibility", true}, {"peripheralMouse", true}});
  const RemoteHostCapabilities c = awaitTask(gateway.capabilities());
  EXPECT_TRUE(c.peripheralMouse);
  EXPECT_EQ(c.failureCode, std::optional<std::string>("native_rtc_host_unavailable"));
}

}  // namespace
}  // namespace velmora
