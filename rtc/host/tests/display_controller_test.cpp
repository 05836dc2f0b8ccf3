// Display selection over a capture stand-in: which texts each viewer text produces, which
// switches reach the capture, and how the input gate moves.

#include "m1/host/display_controller.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "m1/host/peer_texts.h"

namespace {

using namespace m1::host;

class FakeCapture final : public DisplaySource {
 public:
  std::vector<DisplayInfo> displays;
  uint32_t current = 0;
  bool accept = true;
  uint16_t applied = 0, failed = 0;
  bool pending_flag = false;
  std::vector<std::string> switches;

  std::vector<DisplayInfo> enumerate_displays() override { return displays; }
  DisplayInfo current_display() override {
    for (const auto& d : displays)
      if (d.id == current) return d;
    return DisplayInfo{current, "", {}, 0, 0, false, 0};
  }
  bool request_display_switch(uint32_t id, uint16_t token) override {
    switches.push_back(std::to_string(id) + "/" + std::to_string(token));
    return accept;
  }
  uint16_t applied_token() override { return applied; }
  uint16_t failed_token() override { return failed; }
  void set_display_pending(bool p) override { pending_flag = p; }
};

class DisplayControllerTest : public ::testing::Test {
 protected:
  DisplayControllerTest()
      : controller(
            capture,
            [this](std::string_view t) {
              sent.emplace_back(t);
              return true;
            },
            [this](bool open, std::optional<uint32_t> min) {
              gate.push_back(std::string(open ? "open" : "closed") + (min ? " " + std::to_string(*min) : ""));
            }) {
    capture.displays = {{0, "DP-1", {0, 0, 1920, 1080}, 1920, 1080, true, 60},
                        {2, "HDMI-1", {1920, -200, 3200, 824}, 1280, 1024, false, 75}};
  }
  // What one viewer text produced, and forgets it.
  std::vector<std::string> after(const std::string& text) {
    sent.clear();
    controller.handle_text(text);
    return sent;
  }
  std::string list(uint32_t current) const {
    return "display\tlist\t" + std::to_string(current) + "\t2\t0," + base64_encode("DP-1") + ",1920,1080,0,0,1;2," +
           base64_encode("HDMI-1") + ",1280,1024,1920,-200,0";
  }

  FakeCapture capture;
  std::vector<std::string> sent, gate;
  DisplayController controller;
};

TEST_F(DisplayControllerTest, PlainRequests) {
  const std::string l = list(0);
  const struct {
    std::string text;
    std::vector<std::string> texts;
  } cases[] = {{"display\tselect\t0", {l}},  // the current display: the list only
               {"display\tselect\t7", {l}},  // unknown but well formed: the list
               {"display\tselect\t+2", {}},  // malformed: ignored
               {"display\tselect\t2 ", {}}, {"display\tselect\t99999999999", {}}, {"display", {}},
               {"display\tselect\t2", {}}};  // a switch; the capture's callback sends the list
  for (const auto& c : cases) EXPECT_EQ(after(c.text), c.texts) << c.text;
  EXPECT_EQ(capture.switches, std::vector<std::string>{"2/0"});
  EXPECT_TRUE(gate.empty());
}

TEST_F(DisplayControllerTest, SynchronisedSwitchAcknowledged) {
  EXPECT_EQ(after("display\tselect_sync\t2"), std::vector<std::string>{"display\tpending\t2\t1"});
  EXPECT_EQ(gate, std::vector<std::string>{"closed"});
  EXPECT_TRUE(controller.input_blocked());
  EXPECT_TRUE(capture.pending_flag);
  // Repeated while pending: the same token again, no second switch; a plain request likewise.
  EXPECT_EQ(after("display\tselect_sync\t2"), std::vector<std::string>{"display\tpending\t2\t1"});
  EXPECT_EQ(after("display\tselect\t0"), std::vector<std::string>{"display\tpending\t2\t1"});
  EXPECT_EQ(capture.switches, std::vector<std::string>{"2/1"});
  // Not yet applied by the capture, or malformed: ignored, input stays blocked.
  for (const char* ack : {"display\tack\t1\t50", "display\tack\t0\t50", "display\tack\t65536\t50", "display\tack\t1"})
    EXPECT_TRUE(after(ack).empty()) << ack;
  capture.applied = 1;
  capture.current = 2;
  EXPECT_TRUE(after("display\tack\t2\t50").empty());  // another token
  EXPECT_TRUE(controller.input_blocked());
  EXPECT_EQ(after("display\tack\t1\t50"), std::vector<std::string>{list(2)});
  EXPECT_EQ(gate, (std::vector<std::string>{"closed", "open 50"}));
  EXPECT_FALSE(controller.input_blocked());
  EXPECT_FALSE(capture.pending_flag);
  EXPECT_TRUE(after("display\tack\t1\t60").empty());  // a duplicate changes nothing
}

TEST_F(DisplayControllerTest, RefusedOrFailedSwitchReopensInput) {
  capture.accept = false;
  EXPECT_EQ(after("display\tselect_sync\t2"),
            (std::vector<std::string>{"display\tpending\t2\t1", "display\tfailed\t1", list(0)}));
  EXPECT_EQ(gate, (std::vector<std::string>{"closed", "open"}));
  EXPECT_FALSE(controller.input_blocked());

  capture.accept = true;
  after("display\tselect_sync\t2");  // token 2
  sent.clear();
  controller.tick();
  EXPECT_TRUE(sent.empty());
  capture.failed = 2;
  controller.tick();
  EXPECT_EQ(sent, (std::vector<std::string>{"display\tfailed\t2", list(0)}));
  EXPECT_EQ(gate, (std::vector<std::string>{"closed", "open", "closed", "open"}));
  EXPECT_FALSE(controller.input_blocked());
  EXPECT_FALSE(capture.pending_flag);
}

TEST_F(DisplayControllerTest, ANewSyncRequestReplacesAnAppliedUnacknowledgedSwitch) {
  after("display\tselect_sync\t2");
  capture.applied = 1;
  EXPECT_EQ(after("display\tselect_sync\t0"), std::vector<std::string>{"display\tpending\t0\t2"});
  EXPECT_EQ(capture.switches, (std::vector<std::string>{"2/1", "0/2"}));
}

TEST_F(DisplayControllerTest, TokensWrapPast65535AndAreNeverZero) {
  capture.accept = false;
  std::string last;
  for (int i = 0; i < 65536; ++i) last = after("display\tselect_sync\t2").front();
  EXPECT_EQ(last, "display\tpending\t2\t1");
  EXPECT_EQ(capture.switches[65534], "2/65535");
}

TEST_F(DisplayControllerTest, SyncRefreshRatesAndEmptyLists) {
  controller.sync();
  EXPECT_EQ(sent, (std::vector<std::string>{"display\tsync\t1", list(0)}));
  sent.clear();
  controller.enable_refresh_rates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("," + base64_encode("DP-1") + ",1920,1080,0,0,1,60;"), std::string::npos) << sent[0];
  EXPECT_TRUE(sent[0].ends_with(",1280,1024,1920,-200,0,75"));
  after("display\tselect_sync\t2");
  sent.clear();
  controller.sync();
  EXPECT_EQ(sent, (std::vector<std::string>{"display\tsync\t1", "display\tpending\t2\t1"}));
  capture.displays.clear();
  sent.clear();
  controller.publish_list();
  EXPECT_EQ(sent, std::vector<std::string>{"display\tlist\t0\t0\t"});
}

}  // namespace
