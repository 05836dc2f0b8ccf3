// The offering connection against an answering computer of another make (Debian's aiortc, the
// peer of testing/rtc_peer), signalled through the service stand-in: how the end of a connection
// reaches each side.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "application/p2p/remote_p2p_connection.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/child_process.h"
#include "common/turn_server.h"
#include "core/clock.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "qt_test_support.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/p2p_offer_signaling.h"
#include "tests/support/p2p_offering_fixture.h"
#include "tests/support/signed_in_api.h"
#include "transport/p2p/p2p_wire_format.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using test_api::kComputer;
using test_api::kFolder;
using testing_support::awaitTask;
using testing_support::ChildProcess;
using testing_support::spinUntil;
using SteadyClock = std::chrono::steady_clock;

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string failureOf(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteP2PUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The answering computer: the peer answers the session's offer (its candidates inside the answer)
// and reports its channel's opening and closing, each line kept with the time it was read.
class OtherMakeAnswerer {
 public:
  OtherMakeAnswerer() : child_({"/usr/bin/python3", script()}, options()) {}
  ~OtherMakeAnswerer() {
    try {
      child_.write("end\n");
    } catch (const std::exception&) {
    }
    child_.wait(std::chrono::seconds(10));
  }

  // The answer to the session's offer, after the offerer's candidates known so far.
  QString answer(const ordered_json& record) {
    child_.write("offer 1 0 - " + hexOf(record.value("offer_sdp", "")) + "\n");
    for (const auto& text : record.value("mobile_candidates", ordered_json::array())) {
      if (!text.is_string()) continue;
      const auto c = decodeIceCandidate(QString::fromStdString(text.get<std::string>()));
      if (!c || c->candidate.isEmpty()) continue;
      const std::string mid = c->sdpMid ? hexOf(c->sdpMid->toStdString()) : "-";
      child_.write("candidate 1 " + std::to_string(c->sdpMLineIndex.value_or(0)) + " " + mid + " " +
                   hexOf(c->candidate.toStdString()) + "\n");
    }
    const auto line = child_.waitForLine("rtc\tanswer\t", std::chrono::seconds(30));
    if (!line) return {};
    const std::string hex = line->substr(line->rfind('\t') + 1);
    std::string sdp;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) sdp += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return QString::fromStdString(sdp);
  }
  void write(const std::string& command) { child_.write(command + "\n"); }
  // When a line starting with `prefix` was read; reads what is there (for spinUntil).
  std::optional<SteadyClock::time_point> seen(const std::string& prefix) {
    while (auto line = child_.readLine(std::chrono::milliseconds(1))) lines_.push_back({*line, SteadyClock::now()});
    for (const auto& [text, at] : lines_)
      if (text.rfind(prefix, 0) == 0) return at;
    return std::nullopt;
  }
  std::string errors() { return child_.stderrText(); }
  std::string transcript() const {
    std::string all;
    for (const auto& [text, at] : lines_) all += text.substr(0, 120) + "\n";
    return all;
  }

 private:
  static std::string script() {
    const char* path = std::getenv("RTC_PEER_SCRIPT");
    return path ? path : "testing/rtc_peer/rtc_peer.py";
  }
  static ChildProcess::Options options() {
    ChildProcess::Options o;
    o.captureStderr = true;
    return o;
  }
  ChildProcess child_;
  std::vector<std::pair<std::string, SteadyClock::time_point>> lines_;
};

class P2POfferInteropTest : public test_api::P2POfferingTest {
 public:
  // Connects a file channel to the answerer, both ends open.
  void connect(OtherMakeAnswerer& answerer) {
    bool ended = false;
    std::exception_ptr failure;
    // The call is made outside the coroutine: g++ 12 destroys a temporary of a co_await
    // expression twice.
    auto connecting = offering->connect(signaling, RemoteP2PTarget{kComputer, kFolder, "movie.mkv"}, token);
    detach([](P2POfferInteropTest& t, QCoro::Task<std::shared_ptr<RemoteP2PChannel>> task, bool& done,
              std::exception_ptr& error) -> QCoro::Task<void> {
      try {
        t.channel = co_await std::move(task);
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    }(*this, std::move(connecting), ended, failure));
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    ASSERT_TRUE(channel) << failureOf(failure);
    const QString answer = answerer.answer(*standIn.p2pSession(session()));
    ASSERT_FALSE(answer.isEmpty()) << answerer.errors();
    standIn.setP2PAnswer(session(), answer, true);
    ASSERT_TRUE(spinUntil([&] { return answerer.seen("test_channel_open").has_value(); }, 20000)) << answerer.errors();
  }
};

// The answering computer closes its whole connection while a file comes: the offering side fails
// with the disconnection at once, not at its idle limit.
TEST_F(P2POfferInteropTest, AConnectionClosedMidFileIsADisconnectionAtOnce) {
  OtherMakeAnswerer answerer;
  ASSERT_NO_FATAL_FAILURE(connect(answerer));
  answerer.write("text " + hexOf(R"({"type":"meta"})"));
  answerer.write("fill_binary 4096");
  auto first = awaitTask(channel->nextFrame(std::nullopt, token), 10000);
  ASSERT_TRUE(first && first->frame);
  answerer.write("close_pc");
  ASSERT_TRUE(spinUntil([&] { return answerer.seen("test_closing").has_value(); }));
  std::optional<RemoteP2PFrameEvent> event;
  do {
    event = awaitTask(channel->nextFrame(std::nullopt, token), 30000);
  } while (event && event->frame);
  const auto noticed = SteadyClock::now();
  ASSERT_TRUE(event);
  EXPECT_EQ(failureOf(event->failure), "unavailable: P2P 连接已断开");
  EXPECT_LT(noticed - *answerer.seen("test_closing"), std::chrono::seconds(1));
}

// After the confirmation the offering side closes its channel as soon as the confirmation has
// left: the answering computer reads it whole, then sees the channel close within a second,
// over a direct path and through a TURN relay alone, after a file and after an empty one.
TEST_F(P2POfferInteropTest, TheAnsweringSideReadsTheConfirmationAndSeesTheCloseWithinASecond) {
  testing_support::TurnServer turn({"phone:secret"});
  ASSERT_TRUE(turn.ready());
  const ordered_json relayOnly = {{"data",
                                   {{"servers",
                                     {{{"urls", "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
                                       {"username", "phone"},
                                       {"credential", "secret"}}}},
                                    {"force_relay", true}}}};
  const std::string received = "test_text " + hexOf(encodeP2PControl(P2PJson{{"type", "received"}}));
  struct Case {
    const char* name;
    bool relay;
    int bytes;  // 0: an empty file, whose meta is all that comes
  };
  for (const Case& c : {Case{"direct file", false, 16384}, Case{"direct empty file", false, 0},
                        Case{"relayed file", true, 16384}, Case{"relayed empty file", true, 0}}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::string(c.name) + " run " + std::to_string(run));
      if (c.relay) standIn.script("GET", "/rtc/ice-servers", stand_in::ScriptedReply::json(200, relayOnly));
      OtherMakeAnswerer answerer;
      ASSERT_NO_FATAL_FAILURE(connect(answerer));
      for (const auto& text : standIn.p2pSession(session())->value("mobile_candidates", ordered_json::array()))
        EXPECT_EQ(text.dump().find(" typ relay") != std::string::npos, c.relay) << text.dump();
      answerer.write("text " + hexOf(R"({"type":"meta"})"));
      for (int sent = 0; sent < c.bytes; sent += 4096) answerer.write("fill_binary 4096");
      int binary = 0;
      for (bool meta = false; !meta || binary < c.bytes;) {
        auto event = awaitTask(channel->nextFrame(std::nullopt, token), 10000);
        ASSERT_TRUE(event && event->frame) << (event ? failureOf(event->failure) : "no event") << "\n"
                                           << answerer.transcript();
        if (event->frame->binary)
          binary += static_cast<int>(event->frame->bytes.size());
        else
          meta = true;
      }
      channel->send(P2PJson{{"type", "received"}});
      bool finished = false;
      auto finishing = channel->finish(QStringLiteral("completed"));
      detach([](QCoro::Task<void> task, bool& done) -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
      }(std::move(finishing), finished));
      // The end shows as the offerer's stream reset ("test_channel_closing") or the whole close.
      ASSERT_TRUE(spinUntil([&] { return answerer.seen("test_channel_clos").has_value(); }, 10000))
          << answerer.transcript() << answerer.errors();
      const auto read = answerer.seen(received);
      ASSERT_TRUE(read) << answerer.transcript();
      EXPECT_LT(*answerer.seen("test_channel_clos") - *read, std::chrono::seconds(1));
      ASSERT_TRUE(spinUntil([&] { return finished; }, 10000));
      channel.reset();
    }
  }
}

}  // namespace
}  // namespace velmora
