// Feeds arbitrary host texts (one per line of the input) through the control-text queue into the
// viewer's session, with frames presented and commands given between them. Nothing may crash,
// and the session's lists and switch state must stay within their rules.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of text sequences there and exits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "m1/viewer/control_text_queue.h"
#include "session_fixture.h"

namespace {

void write_seeds(velmora::fuzz::Seeds& seeds) {
  seeds.add(
      std::string_view("connected\ncontrol_ready\n#frame\ndisplay\tsync\t1\n"
                       "display\tlist\t1\t-\t1,,1920,1080,0,0,1,60;2,RGVsbA==,2560,1440,0,0,0,23\n"
                       "#cmd 1101\ndisplay\tpending\t2\t7\n#frame 7\ndisplay\tlist\t2\t-\t1,,1,1;2,,1,1\n"));
  seeds.add(
      std::string_view("connected\nlink\tstats\trelay\t35.5\t59.9\t8123.4\tx\nquality\tlan\t3840\t2160\t60\t\n"
                       "quality\tstate\tlan\naudio\tstate\t1\t0\ninput_privilege\tblocked\tmacOS\tx\n"
                       "cursor\tshape\ndisconnected\n"));
  seeds.add(
      std::string_view("display\tpending\t2\t65536\ndisplay\tfailed\t7\nlink\tstats\trelay\tNaN\t1\t1\t\n"
                       "display\tlist\t1\t-\t3,R@Vs;4,wK8=,99999,1,0,0,0,1000\n#cmd 1009\n#cmd 1014\n"));
}

// Lines beginning "#frame" present a frame (with an optional frame id), "#cmd" gives a command,
// "#own" queues a viewer text; every other line is a host text.
void feed(std::string_view input) {
  m1::test::SessionFixture f;
  m1::ControlTextQueue queue([] { return true; }, nullptr);
  size_t at = 0;
  while (at <= input.size()) {
    const size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 6) == "#frame") {
      f.session.handle_control_texts(queue.take_all());
      uint16_t id = 0;
      for (char c : line.substr(6))
        if (c >= '0' && c <= '9') id = static_cast<uint16_t>(id * 10 + (c - '0'));
      f.present(id);
    } else if (line.substr(0, 4) == "#cmd") {
      f.session.handle_control_texts(queue.take_all());
      int command = 0;
      for (char c : line.substr(4))
        if (c >= '0' && c <= '9' && command < 100000) command = command * 10 + (c - '0');
      f.session.on_command(command);
      f.now += 5000;
    } else if (line == "connected" || line == "disconnected" || line == "control_ready") {
      queue.queue_own(std::string(line));
    } else {
      queue.on_engine_text(line);
    }
    if (queue.size() > m1::ControlTextQueue::kPeerTextLimit + 64) velmora::fuzz::fail("queue grew past its bound");
  }
  f.session.handle_control_texts(queue.take_all());
  const auto& s = f.session;
  if (s.display_ids().size() > m1::ViewerSession::kMaxDisplays) velmora::fuzz::fail("more than 64 displays");
  if (s.display_ids().size() != s.display_labels().size()) velmora::fuzz::fail("ids and labels differ");
  if (s.pending_token() != 0 && !s.switching()) velmora::fuzz::fail("a token pending without a switch");
  if (s.state() < 0 || s.state() > 3) velmora::fuzz::fail("unknown state");
  if (s.link_stats_valid() && !(s.round_trip_ms() >= 0 && s.round_trip_ms() < 1000000))
    velmora::fuzz::fail("link statistics out of range");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
