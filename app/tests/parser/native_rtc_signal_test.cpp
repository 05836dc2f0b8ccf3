// The native RTC wire: hex fields, service messages read for the program, program lines relayed
// to the service, the ICE list and its program line, and the lease.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transport/remote_desktop/native_rtc_ice.h"
#include "transport/remote_desktop/native_rtc_lease.h"
#include "transport/remote_desktop/native_rtc_wire.h"

namespace velmora::native_rtc {
namespace {

using nlohmann::ordered_json;

TEST(NativeRtcWireTest, HexFieldsRoundTripAndRefuseWhatDoesNotDecode) {
  EXPECT_EQ(hexField(""), "-");
  EXPECT_EQ(hexField("ice-v1"), "6963652d7631");
  EXPECT_EQ(hexField("é"), "c3a9");
  EXPECT_EQ(unhexField("-"), "");
  EXPECT_EQ(unhexField(""), "");
  EXPECT_EQ(unhexField("C3A9"), "é");
  for (const char* bad : {"6", "6g", "zz", "c3", "ff", "c0af", "--"}) {
    EXPECT_EQ(unhexField(bad), std::nullopt) << bad;
  }
}

std::string frame(ordered_json j) { return j.dump(); }

TEST(NativeRtcWireTest, ServiceMessagesBecomeProgramLines) {
  struct Case {
    ordered_json message;
    std::string line;
  };
  const Case cases[] = {
      {{{"type", "remote_signal.ready"}, {"session_id", "7"}, {"generation", 0}}, "ready 0 0 - -"},
      {{{"type", "remote_signal.offer"}, {"session_id", "7"}, {"generation", 2}, {"sdp", "v=0"}}, "offer 2 0 - 763d30"},
      {{{"type", "remote_signal.answer"}, {"session_id", "7"}, {"generation", 1}, {"sdp", nullptr}}, "answer 1 0 - -"},
      {{{"type", "remote_signal.ice_candidate"},
        {"session_id", "7"},
        {"generation", 3},
        {"candidate", {{"candidate", "c"}, {"sdp_mid", "0"}, {"sdp_mline_index", 1}}}},
       "candidate 3 1 30 63"},
      // An empty or missing candidate is nothing to write, and no error.
      {{{"type", "remote_signal.ice_candidate"},
        {"session_id", "7"},
        {"generation", 3},
        {"candidate", {{"candidate", ""}}}},
       ""},
      {{{"type", "remote_signal.ice_candidate"}, {"session_id", "7"}, {"generation", 3}}, ""},
  };
  for (const Case& c : cases) {
    const InboundSignal read = readInboundSignal(frame(c.message), 7);
    ASSERT_TRUE(std::holds_alternative<InboundLine>(read)) << c.message;
    EXPECT_EQ(std::get<InboundLine>(read).line, c.line) << c.message;
  }
  const ordered_json big = {{"type", "remote_signal.ready"}, {"session_id", "7"}, {"generation", INT64_MAX}};
  EXPECT_EQ(std::get<InboundLine>(readInboundSignal(frame(big), 7)).generation, INT64_MAX);
  EXPECT_TRUE(std::holds_alternative<InboundBye>(
      readInboundSignal(frame({{"type", "remote_signal.bye"}, {"session_id", "7"}}), 7)));
}

TEST(NativeRtcWireTest, MessagesOfAnotherSessionOrShapeAreRefusedByName) {
  struct Case {
    std::string frame;
    const char* error;
  };
  const Case cases[] = {
      {frame({{"type", "remote_signal.ready"}, {"session_id", 7}, {"generation", 0}}), "Wrong NativeRtc lease"},
      {frame({{"type", "remote_signal.ready"}, {"session_id", "8"}, {"generation", 0}}), "Wrong NativeRtc lease"},
      {frame({{"type", "remote_signal.bye"}, {"session_id", "07"}}), "Wrong NativeRtc lease"},
      {"[1]", "Wrong NativeRtc lease"},
      {"{\"session_id\":", "Invalid NativeRtc signal"},
      {frame({{"type", "remote_signal.restart"}, {"session_id", "7"}, {"generation", 0}}), "Unknown NativeRtc signal"},
      {frame({{"type", "remote_signal.offer"}, {"session_id", "7"}, {"generation", -1}, {"sdp", "x"}}),
       "Invalid NativeRtc signal generation"},
      {frame({{"type", "remote_signal.offer"}, {"session_id", "7"}, {"generation", uint64_t{1} << 63}, {"sdp", "x"}}),
       "Invalid NativeRtc signal generation"},
      {frame({{"type", "remote_signal.offer"}, {"session_id", "7"}, {"generation", 1.5}, {"sdp", "x"}}),
       "Invalid NativeRtc signal generation"},
      {frame({{"type", "remote_signal.offer"}, {"session_id", "7"}, {"sdp", "x"}}),
       "Invalid NativeRtc signal generation"},
      {frame({{"type", "remote_signal.offer"}, {"session_id", "7"}, {"generation", 1}, {"sdp", 5}}),
       "Invalid NativeRtc signal"},
      {frame({{"type", "remote_signal.ice_candidate"},
              {"session_id", "7"},
              {"generation", 1},
              {"candidate", {{"candidate", "c"}, {"sdp_mline_index", -1}}}}),
       "Invalid NativeRtc signal"},
  };
  for (const Case& c : cases) {
    try {
      readInboundSignal(c.frame, 7);
      ADD_FAILURE() << "accepted " << c.frame;
    } catch (const NativeRtcFormatError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.frame;
    }
  }
}

TEST(NativeRtcWireTest, ProgramLinesBecomeServiceMessagesOrAreDropped) {
  const auto json = [](std::string_view line) {
    const auto out = relayProgramLine(line, 7);
    return out ? ordered_json::parse(out->json) : ordered_json();
  };
  EXPECT_EQ(json("rtc\toffer\t1\t0\t\t763d30"),
            (ordered_json{{"session_id", "7"}, {"generation", 1}, {"type", "remote_signal.offer"}, {"sdp", "v=0"}}));
  EXPECT_EQ(json("rtc\toffer\t2\t0\t\t763d30").value("ice_restart", false), true);
  EXPECT_FALSE(json("rtc\tanswer\t2\t0\t\t763d30").contains("ice_restart"));
  EXPECT_EQ(json("rtc\tcandidate\t3\t1\t30\t63"),
            (ordered_json{{"session_id", "7"},
                          {"generation", 3},
                          {"type", "remote_signal.ice_candidate"},
                          {"candidate", {{"candidate", "c"}, {"sdp_mid", "0"}, {"sdp_mline_index", 1}}}}));
  EXPECT_EQ(relayProgramLine("rtc\tcandidate\t3\t1\t30\t63", 7)->type, "remote_signal.ice_candidate");
  for (const char* dropped :
       {"rtc\toffer\t1\t0\t763d30", "rtc\toffer\t1\t0\t\t763d30\t", "rtc\toffer\t0\t0\t\t76", "rtc\toffer\tx\t0\t\t76",
        "rtc\toffer\t-1\t0\t\t76", "rtc\toffer\t1\t0\t\t7", "rtc\tbye\t1\t0\t\t-", "rtc\tcandidate\t1\tx\t30\t63",
        "rtc\tcandidate\t1\t0\tzz\t63", "rtc\toffer\t1\t0\t\tff", "rtx\toffer\t1\t0\t\t76"}) {
    EXPECT_EQ(relayProgramLine(dropped, 7), std::nullopt) << dropped;
  }
  EXPECT_EQ(ordered_json::parse(byeMessage(7, 0)),
            (ordered_json{{"type", "remote_signal.bye"}, {"session_id", "7"}, {"generation", 0}}));
}

ordered_json servers(ordered_json list) { return ordered_json{{"servers", std::move(list)}}; }

TEST(NativeRtcIceTest, ListsAreValidatedStrictly) {
  const std::string urlAt512 = "stun:" + std::string(507, 'a');
  struct Case {
    ordered_json value;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {servers(ordered_json::array()), nullptr},
      {servers({{{"urls", {"stun:stun.example:3478"}}}}), nullptr},
      {servers({{{"urls", {"stun:stun.example", "turn:t.example:3478"}}}}), "Missing NativeRtc TURN credentials"},
      {servers({{{"urls", {"turn:t.example"}}, {"username", "u"}}}), "Missing NativeRtc TURN credentials"},
      {servers({{{"urls", {"turn:t.example:3478?transport=udp", "turns:t.example:5349?transport=tcp"}},
                 {"username", "u"},
                 {"credential", "p"}}}),
       nullptr},
      {servers({{{"urls", {"turns:t.example?transport=udp"}}, {"username", "u"}, {"credential", "p"}}}),
       "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:s.example?transport=udp"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"turn:[2001:db8::1]:3478"}}, {"username", "u"}, {"credential", "p"}}}), nullptr},
      {servers({{{"urls", {"stun:s.example:0"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:s.example:65536"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:s.example:65535"}}}}), nullptr},
      {servers({{{"urls", {"stun:s.example:123456"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"http://s.example"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:s.example:"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:[]"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"stun:[::1"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"turn:t.example?transport=udpx"}}, {"username", "u"}, {"credential", "p"}}}),
       "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"turn:t.example:3478?transport=udp"}}, {"username", "u"}, {"credential", "p"}}}), nullptr},
      {servers({{{"urls", {"stun:s_example"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {urlAt512}}}}), nullptr},
      {servers({{{"urls", {urlAt512 + "a"}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {5}}}}), "Invalid NativeRtc ICE URL"},
      {servers({{{"urls", {"turn:t.example"}}, {"username", "u"}, {"credential", "p w"}}}),
       "Invalid NativeRtc ICE server"},
      {servers({{{"urls", {"turn:t.example"}}, {"username", "ü"}, {"credential", "p"}}}),
       "Invalid NativeRtc ICE server"},
      {servers({{{"urls", {"turn:t.example"}}, {"username", 1}, {"credential", "p"}}}), "Invalid NativeRtc ICE server"},
      {servers({{{"urls", ordered_json::array()}}}), "Invalid NativeRtc ICE server"},
      {servers({{{"urls", "stun:s.example"}}}), "Invalid NativeRtc ICE server"},
      {servers({"stun:s.example"}), "Invalid NativeRtc ICE server"},
      {ordered_json{{"servers", "x"}}, "Invalid NativeRtc ICE response"},
      {ordered_json::array(), "Invalid NativeRtc ICE response"},
  };
  for (const Case& c : cases) {
    try {
      NativeRtcIceConfiguration::fromResponse(c.value);
      EXPECT_EQ(c.error, nullptr) << c.value;
    } catch (const NativeRtcIceFormatError& e) {
      EXPECT_STREQ(e.what(), c.error ? c.error : "(accepted)") << c.value;
    }
  }
}

TEST(NativeRtcIceTest, CountLimitsAreSixteenServersOfSixteenUrls) {
  ordered_json sixteenUrls = ordered_json::array();
  for (int i = 0; i < 16; ++i) sixteenUrls.push_back("stun:s" + std::to_string(i) + ".example");
  EXPECT_NO_THROW(NativeRtcIceConfiguration::fromResponse(servers({{{"urls", sixteenUrls}}})));
  sixteenUrls.push_back("stun:extra.example");
  EXPECT_THROW(NativeRtcIceConfiguration::fromResponse(servers({{{"urls", sixteenUrls}}})), NativeRtcIceFormatError);
  ordered_json list = ordered_json::array();
  for (int i = 0; i < 17; ++i) list.push_back({{"urls", {"stun:s.example"}}});
  try {
    NativeRtcIceConfiguration::fromResponse(servers(list));
    ADD_FAILURE();
  } catch (const NativeRtcIceFormatError& e) {
    EXPECT_STREQ(e.what(), "Too many NativeRtc ICE servers");
  }
}

TEST(NativeRtcIceTest, TheProgramLineAndItsPipeLimit) {
  EXPECT_EQ(NativeRtcIceConfiguration::fromResponse(servers(ordered_json::array())).command(false),
            "ice 0 0 6963652d7631 -");
  const auto two = NativeRtcIceConfiguration::fromResponse(
      servers({{{"urls", {"stun:a"}}}, {{"urls", {"turn:b", "turn:c"}}, {"username", "u"}, {"credential", "p"}}}));
  const std::string text = "\t\tstun:a\nu\tp\tturn:b\tturn:c";
  EXPECT_EQ(two.command(false), "ice 0 0 6963652d7631 " + hexField(text));
  EXPECT_EQ(two.command(true), "ice_refresh 0 0 6963652d7631 " + hexField(text));

  // "ice 0 0 6963652d7631 " is 21 characters and every text byte takes two, so lines have odd
  // lengths: 16381 is the longest that fits, 16383 the shortest that does not. One server of 16
  // URLs: "\t\t" + 15 tabs + the URLs, 8180 bytes for 13 URLs of 510 and 3 of 511.
  const auto oneServer = [](size_t lastLength) {
    ordered_json urls = ordered_json::array();
    for (int i = 0; i < 13; ++i) urls.push_back("stun:" + std::string(505, 'a'));
    for (int i = 0; i < 2; ++i) urls.push_back("stun:" + std::string(506, 'b'));
    urls.push_back("stun:" + std::string(lastLength - 5, 'c'));
    return NativeRtcIceConfiguration::fromResponse(servers({{{"urls", urls}}}));
  };
  EXPECT_EQ(oneServer(511).command(false).size(), 16381u);
  try {
    oneServer(512).command(false);
    ADD_FAILURE() << "a line of 16383 characters was made";
  } catch (const NativeRtcIceFormatError& e) {
    EXPECT_STREQ(e.what(), "NativeRtc ICE command exceeds pipe limit");
  }
}

TEST(NativeRtcIceTest, BodiesMustBeStrictUtf8JsonWithinTheLimit) {
  const std::string prefix = R"({"servers":[],"pad":")";
  const auto sized = [&](size_t total) {
    return QByteArray::fromStdString(prefix + std::string(total - prefix.size() - 2, 'x') + "\"}");
  };
  EXPECT_NO_THROW(NativeRtcIceConfiguration::fromBody(sized(32768)));
  EXPECT_THROW(NativeRtcIceConfiguration::fromBody(sized(32769)), NativeRtcIceFormatError);
  for (const char* bad : {"", "{", "{\"servers\":[],\"x\":\"\xff\"}"}) {
    try {
      NativeRtcIceConfiguration::fromBody(QByteArray(bad));
      ADD_FAILURE() << bad;
    } catch (const NativeRtcIceFormatError& e) {
      EXPECT_STREQ(e.what(), "Invalid NativeRtc ICE response");
    }
  }
}

TEST(NativeRtcLeaseTest, LeasesNeedASecureEndpointAndAPositiveSession) {
  const QUrl base(QStringLiteral("https://api.example:8443/api/v1"));
  const NativeRtcLease lease = nativeRtcLease(base, 7, [] { return QStringLiteral("t"); });
  EXPECT_EQ(lease.signalUri().toString(),
            QStringLiteral("wss://api.example:8443/api/v1/warehouse/computers/remote-sessions/7/native-rtc/signal"));
  EXPECT_EQ(lease.ice().toString(),
            QStringLiteral("https://api.example:8443/api/v1/warehouse/computers/remote-sessions/7/native-rtc/ice"));
  EXPECT_EQ(lease.accessToken(), QStringLiteral("t"));
  struct Case {
    const char* url;
    int64_t session;
    const char* error;
  };
  const Case cases[] = {
      {"ws://api.example/s", 0, "NativeRtc requires a secure signaling endpoint"},
      {"https://api.example/s", 7, "NativeRtc requires a secure signaling endpoint"},
      {"wss://api.example/s", 0, "Invalid NativeRtc lease"},
      {"wss://api.example/s", -3, "Invalid NativeRtc lease"},
      {"wss://api.example/s?x=1", 7, "Invalid NativeRtc lease"},
      {"wss://api.example/s#f", 7, "Invalid NativeRtc lease"},
      {"wss://user@api.example/s", 7, "Invalid NativeRtc lease"},
  };
  for (const Case& c : cases) {
    try {
      NativeRtcLease(c.session, QUrl(QString::fromUtf8(c.url)), nullptr);
      ADD_FAILURE() << c.url;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.url;
    }
  }
  EXPECT_THROW(nativeRtcLease(base, 0, nullptr), std::invalid_argument);
}

TEST(NativeRtcLeaseTest, BackoffDoublesFromHalfASecondToEight) {
  const std::pair<int, long> table[] = {{-2, 500}, {0, 500}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {7, 8000}};
  for (const auto& [attempt, ms] : table) EXPECT_EQ(nativeRtcBackoff(attempt).count(), ms) << attempt;
  EXPECT_STREQ(toString(NativeRtcStartFailure::accessLost), "NativeRtcStartFailure.accessLost");
}

}  // namespace
}  // namespace velmora::native_rtc
