// The ICE list of a native RTC session fetched from the service stand-in over HTTPS: the
// request, the size limit, refusals, statuses that are not followed and the overall deadline.
#include "transport/remote_desktop/native_rtc_ice_request.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/http/assistant_http_client.h"
#include "transport/remote_desktop/native_rtc_lease.h"

namespace velmora::native_rtc {
namespace {

using nlohmann::ordered_json;
using stand_in::ScriptedReply;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr const char* kIcePath = "/warehouse/computers/remote-sessions/7/native-rtc/ice";

class NativeRtcIceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    request = std::make_unique<NativeRtcIceRequest>(config.sslConfiguration(), &clock);
  }
  QUrl iceUrl() const { return nativeRtcLease(standIn.apiBase(), 7, nullptr).ice(); }
  NativeRtcIceConfiguration load() { return awaitTask(request->load(iceUrl(), QStringLiteral("tok-1"))); }
  // The error text of a load that fails with a format error, or a description of what happened.
  std::string formatError() {
    try {
      load();
      return "(loaded)";
    } catch (const NativeRtcIceFormatError& e) {
      return e.what();
    } catch (const NativeRtcIceAccessDenied&) {
      return "(access denied)";
    } catch (const AssistantHttpFailure& f) {
      return std::string("(http ") + toString(f.kind()) + ")";
    }
  }

  ServiceStandIn standIn;
  ServiceConfig config;
  ManualClock clock;
  std::unique_ptr<NativeRtcIceRequest> request;
};

TEST_F(NativeRtcIceRequestTest, LoadsTheListWithTheTokenAndTheFormat) {
  standIn.script(
      "GET", kIcePath,
      ScriptedReply::json(
          200, {{"servers",
                 {{{"urls", {"stun:127.0.0.1:3478"}}},
                  {{"urls", {"turn:127.0.0.1:3478?transport=tcp"}}, {"username", "u"}, {"credential", "p"}}}}}));
  const NativeRtcIceConfiguration list = awaitTask(request->load(iceUrl(), QStringLiteral("tok-1")));
  ASSERT_EQ(list.servers().size(), 2u);
  EXPECT_TRUE(list.servers()[1].hasRelay());
  const auto sent = standIn.requestsTo(kIcePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, QStringLiteral("ice_format=multi_v1"));
  EXPECT_EQ(sent[0].header("authorization"), QByteArray("Bearer tok-1"));
}

TEST_F(NativeRtcIceRequestTest, RepliesAreJudgedByStatusAndSize) {
  const std::string prefix = R"({"servers":[],"pad":")";
  const auto sized = [&](size_t total) {
    return QByteArray::fromStdString(prefix + std::string(total - prefix.size() - 2, 'x') + "\"}");
  };
  ScriptedReply redirect = ScriptedReply::plain(302, "");
  redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  ScriptedReply exact = ScriptedReply::plain(200, sized(32768));
  ScriptedReply over = ScriptedReply::plain(200, sized(32769));
  ScriptedReply overChunked = over;
  overChunked.chunked = true;
  const std::pair<ScriptedReply, std::string> cases[] = {
      {exact, "(loaded)"},
      {over, "Oversized NativeRtc ICE response"},
      {overChunked, "Oversized NativeRtc ICE response"},
      {redirect, "Invalid NativeRtc ICE response"},
      {ScriptedReply::json(500, {{"message", "x"}}), "Invalid NativeRtc ICE response"},
      {ScriptedReply::json(201, {{"servers", ordered_json::array()}}), "Invalid NativeRtc ICE response"},
      {ScriptedReply::json(401, {}), "(access denied)"},
      {ScriptedReply::json(403, {}), "(access denied)"},
      {ScriptedReply::json(404, {}), "(access denied)"},
      {ScriptedReply::json(410, {}), "(access denied)"},
      {ScriptedReply::json(200, {{"servers", {{{"urls", {"turn:127.0.0.1"}}}}}}), "Missing NativeRtc TURN credentials"},
      {ScriptedReply::json(200, {{"servers", {{{"urls", {"stun:127.0.0.1:0"}}}}}}), "Invalid NativeRtc ICE URL"},
  };
  for (const auto& [reply, expected] : cases) {
    standIn.script("GET", kIcePath, reply);
    EXPECT_EQ(formatError(), expected) << reply.status << " " << reply.body.size();
  }
}

TEST_F(NativeRtcIceRequestTest, ASilentServiceFailsTheLoadAfterSixSeconds) {
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", kIcePath, hang);
  bool failed = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await request->load(iceUrl(), QStringLiteral("t"));
    } catch (const AssistantHttpFailure&) {
      failed = true;
    }
  };
  auto task = run();
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo(kIcePath).empty(); }));
  clock.advance(std::chrono::milliseconds(5999));
  QCoreApplication::processEvents();
  EXPECT_FALSE(failed);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spinUntil([&] { return failed; }));
}

TEST_F(NativeRtcIceRequestTest, CancelEndsTheRunningLoad) {
  ScriptedReply hang;
  hang.hang = true;
  standIn.script("GET", kIcePath, hang);
  bool failed = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await request->load(iceUrl(), QStringLiteral("t"));
    } catch (const AssistantHttpFailure&) {
      failed = true;
    }
  };
  auto task = run();
  ASSERT_TRUE(spinUntil([&] { return !standIn.requestsTo(kIcePath).empty(); }));
  request->cancel();
  ASSERT_TRUE(spinUntil([&] { return failed; }));
}

}  // namespace
}  // namespace velmora::native_rtc
