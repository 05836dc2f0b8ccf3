// Two engine processes on 127.0.0.1 over webrtcbin, joined only by a relay that turns each
// signalling line of one into the matching command of the other.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "common/turn_server.h"
#include "common/udp_forwarder.h"
#include "engine_test_support.h"
#include "sdp_model.h"
#include "udp_hops.h"

namespace {

using namespace std::chrono_literals;
using m1::test_support::candidate_of;
using m1::test_support::field;
using m1::test_support::hex;
using m1::test_support::Hops;
using m1::test_support::relay_round;
using m1::test_support::Sdp;
using m1::test_support::Side;
using m1::test_support::split;
using m1::test_support::to_command;
using m1::test_support::unhex;

// A time limit that follows the session instead of the wall clock: it runs out only when
// nothing new happened for kStall, neither a signalling message not seen before nor one more
// goal reached. A loaded machine that is slow but moving never runs it out; ctest's time-out
// still bounds the whole test.
class ProgressLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Generous: on a loaded machine a step (a DTLS key, a first frame) can take many seconds.
  static constexpr std::chrono::seconds kStall{30};
  explicit ProgressLimit(std::vector<std::function<bool()>> goals) : goals_(std::move(goals)), last_(Clock::now()) {}

  // A signalling line of either side, relayed or not.
  void signal(const std::string& line) {
    if (!signals_.insert(line).second) return;
    const auto f = split(line, '\t');
    moved(f.size() > 2 ? f[1] + " " + f[2] : line);
  }
  bool done() {
    int reached = 0;
    for (const auto& goal : goals_) reached += goal();
    if (reached > reached_) {
      reached_ = reached;
      moved("goal " + std::to_string(reached) + "/" + std::to_string(goals_.size()));
    }
    return reached_ == static_cast<int>(goals_.size());
  }
  bool stalled() const { return Clock::now() - last_ > kStall; }
  // The steps so far, each with the time it took, for the failure message.
  std::string trace() const { return "steps until it stalled:\n" + steps_; }

 private:
  void moved(const std::string& what) {
    const auto now = Clock::now();
    char line[160];
    std::snprintf(line, sizeof line, "+%lld ms %s\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count()),
                  what.c_str());
    steps_ += line;
    last_ = now;
  }

  std::vector<std::function<bool()>> goals_;
  Clock::time_point last_;
  std::set<std::string> signals_;
  int reached_ = 0;
  std::string steps_;
};

// A relay's hook that tells `limit` of every signalling line and passes it on.
std::function<bool(const Side&, const std::string&)> heard_by(ProgressLimit& limit) {
  return [&limit](const Side&, const std::string& line) {
    limit.signal(line);
    return true;
  };
}

// The inodes of the sockets a process holds open, from its descriptor links ("socket:[N]").
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[128];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']') inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(d);
  return inodes;
}

// One "ADDRESS:PORT" column of /proc/net/{udp,tcp}[6]: the address words are printed in host
// byte order, so on this machine each 32-bit word's bytes come out reversed.
struct Endpoint {
  uint8_t bytes[16] = {};
  size_t size = 0;
  unsigned port = 0;
};
std::optional<Endpoint> parse_endpoint(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  Endpoint e;
  e.size = colon / 2;
  for (size_t word = 0; word < colon / 8; ++word) {
    const uint32_t v = static_cast<uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    for (int i = 0; i < 4; ++i) e.bytes[word * 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  e.port = static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16));
  return e;
}
bool is_loopback(const Endpoint& e) {
  if (e.size == 4) return e.bytes[0] == 127;
  static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(e.bytes, e.bytes + 16, v6_loopback)) return true;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(e.bytes, e.bytes + 12, mapped) && e.bytes[12] == 127;
}
bool is_unset(const Endpoint& e) {
  return e.port == 0 && std::all_of(e.bytes, e.bytes + e.size, [](uint8_t b) { return b == 0; });
}

// The process's IP sockets whose own address lies outside 127.0.0.0/8 (a wildcard bind counts as
// outside), or that are connected to such an address; each as "table local remote".
std::vector<std::string> sockets_outside_loopback(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  std::vector<std::string> outside;
  for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream columns(line);
      std::vector<std::string> c;
      for (std::string word; columns >> word;) c.push_back(word);
      if (c.size() < 10 || !inodes.count(c[9])) continue;
      const auto local = parse_endpoint(c[1]), remote = parse_endpoint(c[2]);
      if (!local || !remote || !is_loopback(*local) || !(is_unset(*remote) || is_loopback(*remote)))
        outside.push_back(std::string(table) + " " + c[1] + " " + c[2]);
    }
  }
  return outside;
}

// The host ends on "bye"; the viewer may first see its input channels close (a health failure,
// exit 2) before its own "bye" is read.
// A data-only peer that closed its channels at teardown ends the other side too: by then it
// may have gone, and a write to its input must not end the test.
void write_if_running(Side& side, const std::string& line) {
  static const bool no_sigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  if (side.child.wait(0ms)) return;
  try {
    side.child.write(line);
  } catch (const std::runtime_error&) {
  }
}

void end_session(Side& viewer, Side& host) {
  host.child.write("bye 0 0 - -\n");
  EXPECT_EQ(host.child.wait(10s), 0);
  write_if_running(viewer, "bye 0 0 - -\n");
  auto viewer_code = viewer.child.wait(10s);
  EXPECT_TRUE(viewer_code == 0 || viewer_code == 2);
}

TEST(EngineLoopback, SessionWithChannelsInputControlAndVideo) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--send-burst", "--report-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout"});
  viewer.child.write("ready 0 0 - -\n");

  bool stale_sent = false, control_sent = false;
  ProgressLimit limit({[&] { return viewer.saw("rtc_media_connected"); },
                       [&] { return host.saw("rtc_media_connected"); }, [&] { return viewer.count("test_frame") >= 3; },
                       [&] { return host.count("test_input side=host magic=18766 kind=8 seq=105") == 1; },
                       [&] { return host.saw("test_text side=host hex=" + hex("from viewer stdin")); }});
  auto done = [&] { return limit.done(); };
  while (!done() && !limit.stalled()) {
    relay_round(viewer, host, {.signalled = [&](const Side& from, const std::string& line) {
                  limit.signal(line);
                  // Before the real answer, the viewer gets the same answer under a stale generation.
                  if (&from == &host && line.rfind("rtc\tanswer\t1\t", 0) == 0 && !stale_sent) {
                    const std::string cmd = *to_command(line);
                    viewer.child.write("answer 0" + cmd.substr(cmd.find(' ', 7)));
                    stale_sent = true;
                  }
                  return true;
                }});
    if (!control_sent && viewer.saw("test_control_ready")) {
      viewer.child.write("control 0 0 - " + hex("from viewer stdin") + "\n");
      control_sent = true;
    }
  }
  std::string viewer_err = viewer.child.stderrText(), host_err = host.child.stderrText();
  ASSERT_TRUE(done()) << limit.trace() << "viewer stderr:\n" << viewer_err << "\nhost stderr:\n" << host_err;

  // Negotiation: one offer and one answer of generation 1; the stale answer was ignored.
  EXPECT_EQ(viewer.signals.front().rfind("rtc\toffer\t1\t0\t\t", 0), 0u);
  EXPECT_EQ(host.signals.front().rfind("rtc\tanswer\t1\t0\t\t", 0), 0u);
  EXPECT_EQ(viewer.count("viewer_codec h264"), 1);
  EXPECT_EQ(viewer_err.find("rtc_remote_sdp_applied generation=0"), std::string::npos);
  // Trickled candidates carry the generation, the media index and the sdpMid.
  bool candidate = false;
  for (const auto& s : viewer.signals) {
    auto f = split(s, '\t');
    if (f[1] != "candidate") continue;
    candidate = true;
    EXPECT_EQ(f[2], "1");
    EXPECT_FALSE(f[4].empty());
    EXPECT_NE(f[5].find(hex("127.0.0.1")), std::string::npos);
  }
  EXPECT_TRUE(candidate);

  // Control texts both ways, the host's audio state, and the ready callbacks.
  EXPECT_TRUE(viewer.saw("test_text side=viewer hex=" + hex("test\thello from host")));
  EXPECT_TRUE(host.saw("test_text side=host hex=" + hex("test\thello from viewer")));
  EXPECT_TRUE(viewer.saw("test_text side=viewer hex=" + hex("audio\tstate\t0\t1")));
  // Engine texts are consumed, never handed on.
  for (const auto& l : host.with_prefix("test_text")) EXPECT_EQ(l.find(hex("desktop_input")), std::string::npos) << l;
  for (const auto& l : viewer.with_prefix("test_text")) EXPECT_EQ(l.find(hex("desktop_input")), std::string::npos) << l;

  // Reliable records arrive in order. The first move races the handshake (12-byte kind 1 on
  // input_fast, or kind 14 once v2 is active); the later one is sent after it and must be kind 14.
  std::vector<std::string> reliable;
  for (const auto& l : host.with_prefix("test_input side=host"))
    if (field(l, "size") == "20" && field(l, "seq") != "1")
      reliable.push_back(field(l, "kind") + "/" + field(l, "seq"));
  const std::vector<std::string> expected = {"2/2",   "3/3",   "7/4",   "8/5",   "8/6",  "14/100",
                                             "2/101", "3/102", "7/103", "8/104", "8/105"};
  EXPECT_EQ(reliable, expected) << ::testing::PrintToString(host.with_prefix("test_input")) << viewer_err << host_err;
  EXPECT_EQ(host.count("test_input side=host magic=18766 kind=1 seq=1 size=12") +
                host.count("test_input side=host magic=18766 kind=14 seq=1 size=20"),
            1);

  for (const auto& f : viewer.with_prefix("test_frame")) {
    EXPECT_EQ(field(f, "width"), "320");
    EXPECT_EQ(field(f, "height"), "240");
  }

  end_session(viewer, host);
}

// Data-only sessions (the peripheral programs): no media, input records all on input_reliable and
// the peripheral state text routed to the receiving side's text callback.
TEST(EngineLoopback, DataOnlySessionCarriesRecordsAndStateText) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=data-viewer", "--loopback", "--send-burst", "--report-stdout"});
  Side host({exe, "--role=data-host", "--loopback", "--report-stdout"});
  viewer.child.write("ready 0 0 - -\n");
  const std::string state_text = "peripheral\tstate\t1\t0\t0";
  const std::string set_text = "peripheral\tset\t1\t1\t0";
  bool commands_sent = false;
  // The viewer's own lines are goals too: they may come after the host's, and are checked below.
  ProgressLimit limit({[&] { return host.saw("test_input side=host magic=18766 kind=8 seq=6"); },
                       [&] { return viewer.saw("test_text side=viewer hex=" + hex(state_text)); },
                       [&] { return host.saw("test_text side=host hex=" + hex(set_text)); },
                       [&] { return viewer.saw("test_text side=viewer hex=" + hex(set_text)); },
                       [&] { return viewer.saw("test_state side=viewer value=1"); }});
  auto done = [&] { return limit.done(); };
  while (!done() && !limit.stalled()) {
    relay_round(viewer, host, {.signalled = heard_by(limit)});
    if (!commands_sent && host.saw("test_control_ready") && viewer.saw("test_control_ready")) {
      host.child.write("control 0 0 - " + hex(state_text) + "\n");
      viewer.child.write("control 0 0 - " + hex(set_text) + "\n");
      commands_sent = true;
    }
  }
  std::string viewer_err = viewer.child.stderrText(), host_err = host.child.stderrText();
  ASSERT_TRUE(done()) << limit.trace() << "viewer stderr:\n" << viewer_err << "\nhost stderr:\n" << host_err;
  // The link comes up through the state callback only; no media lines.
  EXPECT_FALSE(viewer.saw("rtc_media_connected"));
  EXPECT_FALSE(viewer.saw("viewer_codec"));
  EXPECT_TRUE(viewer.saw("test_state side=viewer value=1"));
  // A data-only viewer hands its own control command to its text callback before sending it.
  EXPECT_TRUE(viewer.saw("test_text side=viewer hex=" + hex(set_text)));
  std::vector<std::string> seqs;
  for (const auto& l : host.with_prefix("test_input side=host"))
    if (std::stoi(field(l, "seq")) < 100)
      seqs.push_back(field(l, "kind") + "/" + field(l, "seq") + "/" + field(l, "size"));
  EXPECT_EQ(seqs, (std::vector<std::string>{"1/1/12", "2/2/20", "3/3/20", "7/4/20", "8/5/20", "8/6/20"}));
  end_session(viewer, host);
}

// What a data-only host sends just before it stops reaches the peer: the teardown waits for the
// channels to drain.
TEST(EngineLoopback, DataOnlyLastTextSurvivesTheTeardown) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=data-viewer", "--loopback", "--report-stdout"});
  Side host({exe, "--role=data-host", "--loopback", "--report-stdout"});
  viewer.child.write("ready 0 0 - -\n");
  bool asked = false;
  ProgressLimit limit({[&] { return host.saw("test_run_result code=2"); },
                       [&] { return viewer.saw("test_text side=viewer hex=" + hex("test\tlast")); }});
  auto done = [&] { return limit.done(); };
  while (!done() && !limit.stalled()) {
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      auto line = from->child.readLine(5ms);
      if (!line) continue;
      if (auto cmd = to_command(*line)) {
        limit.signal(*line);
        write_if_running(*to, *cmd);
      } else {
        from->keep(*line);
        limit.signal(*line);
      }
    }
    if (!asked && host.saw("test_control_ready") && viewer.saw("test_control_ready")) {
      viewer.child.write("control 0 0 - " + hex("test\tfinal") + "\n");
      asked = true;
    }
  }
  EXPECT_TRUE(done()) << limit.trace() << host.child.stderrText();
}

// Signalling lost after the host answered: the viewer's "ready" replaces its unanswered offer with a
// new transport (no rollback in this stack), the host rebuilds for the new ICE credentials, and the
// session of generation 2 carries channels and video.
TEST(EngineLoopback, ReadyAfterLostAnswerRebuildsBothTransports) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout"});
  viewer.child.write("ready 0 0 - -\n");
  bool second_ready = false;
  ProgressLimit limit({[&] { return viewer.saw("rtc_media_connected"); },
                       [&] { return host.saw("rtc_media_connected"); }, [&] { return viewer.count("test_frame") >= 1; },
                       [&] { return host.saw("test_text side=host hex=" + hex("test\thello from viewer")); }});
  auto done = [&] { return limit.done(); };
  while (!done() && !limit.stalled()) {
    relay_round(viewer, host, {.signalled = [&](const Side& from, const std::string& line) {
                  limit.signal(line);
                  if (&from != &host || split(line, '\t')[2] != "1") return true;
                  // The host's answer of generation 1 is lost; the app reconnects and sends "ready" again.
                  if (!second_ready && line.rfind("rtc\tanswer\t1\t", 0) == 0) {
                    viewer.child.write("ready 1 0 - -\n");
                    second_ready = true;
                  }
                  return false;
                }});
  }
  std::string viewer_err = viewer.child.stderrText(), host_err = host.child.stderrText();
  ASSERT_TRUE(done()) << limit.trace() << "viewer stderr:\n" << viewer_err << "\nhost stderr:\n" << host_err;
  EXPECT_NE(viewer_err.find("rtc_transport_rebuild generation=2"), std::string::npos) << viewer_err;
  EXPECT_NE(host_err.find("rtc_transport_rebuild generation=2"), std::string::npos) << host_err;
  EXPECT_EQ(viewer.count("viewer_codec h264"), 1);
  bool answer2 = false;
  for (const auto& sig : host.signals) answer2 |= sig.rfind("rtc\tanswer\t2\t0\t\t", 0) == 0;
  EXPECT_TRUE(answer2);
  end_session(viewer, host);
}

// Relays a video session between a viewer and a host until both are connected and the viewer
// has decoded three frames. `offer_to_host` may rewrite the viewer's offer on its way; `step`
// runs after every round of the relay. Gives the failure text, empty on success.
std::string relay_video_session(Side& viewer, Side& host,
                                const std::function<std::string(const std::string&)>& offer_to_host,
                                const std::function<void()>& step) {
  viewer.child.write("ready 0 0 - -\n");
  ProgressLimit limit({[&] { return viewer.saw("rtc_media_connected"); },
                       [&] { return host.saw("rtc_media_connected"); },
                       [&] { return viewer.count("test_frame") >= 3; }});
  auto done = [&] { return limit.done(); };
  m1::test_support::BodyRewrite to_host;
  if (offer_to_host)
    to_host = [&](const Side& from, const std::string& offer) {
      return &from == &viewer ? offer_to_host(offer) : offer;
    };
  while (!done() && !limit.stalled()) {
    relay_round(viewer, host, {.kind = "offer", .rewrite = to_host, .signalled = heard_by(limit)});
    if (step) step();
  }
  if (done()) return {};
  return limit.trace() + "viewer stderr:\n" + viewer.child.stderrText() + "\nhost stderr:\n" + host.child.stderrText();
}

// The description a signalling line of the given kind carried, first of that kind.
std::optional<Sdp> signalled(const Side& side, const std::string& kind) {
  for (const auto& line : side.signals) {
    auto f = split(line, '\t');
    if (f.size() == 6 && f[1] == kind) return Sdp::parse(unhex(f[5]));
  }
  return std::nullopt;
}

// A loopback session must not reach past 127.0.0.0/8: no socket of either engine process may be
// bound to another address (nor to the wildcard), nor connected to one, while the session is
// negotiated, connected and carrying video. Router port mapping (SSDP multicast) shows up here.
TEST(EngineLoopback, SessionHoldsOnlyLoopbackSockets) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout"});
  std::set<std::string> outside;
  int samples = 0;
  auto sample = [&] {
    ++samples;
    for (const Side* side : {&viewer, &host})
      for (const auto& s : sockets_outside_loopback(side->child.pid()))
        outside.insert((side == &viewer ? "viewer " : "host ") + s);
  };
  // Every step of the session: gathering, checks, DTLS, media.
  const std::string failure = relay_video_session(viewer, host, nullptr, sample);
  ASSERT_EQ(failure, "");
  sample();
  EXPECT_GT(samples, 3);
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
  // The check sees the session's own sockets: each side holds at least one on loopback.
  for (const Side* side : {&viewer, &host}) EXPECT_FALSE(socket_inodes(side->child.pid()).empty());
  end_session(viewer, host);
}

// A viewer that lists H.265 before H.264 offers H.264 at payload type 97: the host answers and
// sends it there, and the pictures arrive.
TEST(EngineLoopback, VideoAtAnotherPayloadTypeReachesTheViewer) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--hevc-first", "--report-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout"});
  ASSERT_EQ(relay_video_session(viewer, host, nullptr, nullptr), "");
  const auto offer = signalled(viewer, "offer"), answer = signalled(host, "answer");
  ASSERT_TRUE(offer && answer);
  const auto& offered = offer->media.at(0);
  ASSERT_EQ(offered.formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(offered.for_payload("rtpmap", "96"), "H265/90000");
  EXPECT_EQ(offered.for_payload("rtpmap", "97"), "H264/90000");
  EXPECT_EQ(answer->media.at(0).formats, std::vector<std::string>{"97"});
  EXPECT_EQ(answer->media.at(0).direction(), "sendonly");
  EXPECT_EQ(viewer.count("viewer_codec h264"), 1);
  end_session(viewer, host);
}

// Other stacks' first offers give every bundled section its own ICE credentials; the host answers
// on the tagged section's transport and the session (media and data channels, which run in the
// other sections) comes up.
TEST(EngineLoopback, OfferWithOwnCredentialsPerBundledSectionConnects) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout"});
  int rewritten = 0;
  auto own_credentials = [&](const std::string& text) {
    auto sdp = Sdp::parse(text);
    if (!sdp || sdp->bundle_groups().empty()) return text;
    const std::string tagged = sdp->bundle_groups()[0].at(0);
    int n = 0;
    for (auto& m : sdp->media) {
      if (m.attribute("mid") == tagged) continue;
      ++n;
      for (auto& a : m.attributes) {
        if (a.name == "ice-ufrag") a.value = "own" + std::to_string(n);
        if (a.name == "ice-pwd") a.value = "ownpasswordofsection" + std::to_string(n) + "xx";
      }
    }
    ++rewritten;
    return sdp->text();
  };
  ASSERT_EQ(relay_video_session(viewer, host, own_credentials, nullptr), "");
  EXPECT_EQ(rewritten, 1);
  ASSERT_TRUE(signalled(viewer, "offer"));
  EXPECT_GE(signalled(viewer, "offer")->media.size(), 3u);
  const std::string host_err = host.child.stderrText();
  EXPECT_EQ(host_err.find("rtc_operation_error"), std::string::npos) << host_err;
  // The data channels ride on the tagged transport too.
  for (int i = 0; i < 200 && !host.saw("test_text side=host hex=" + hex("test\thello from viewer")); ++i) {
    if (auto line = host.child.readLine(50ms)) host.keep(*line);
  }
  EXPECT_TRUE(host.saw("test_text side=host hex=" + hex("test\thello from viewer")));
  end_session(viewer, host);
}

}  // namespace

// ---- ICE servers and recovery -------------------------------------------------------------------

namespace {

using testing_support::TurnServer;

std::string command(const std::string& kind, const std::string& label, const std::string& body) {
  return kind + " 0 0 " + (label.empty() ? "-" : hex(label)) + " " + (body.empty() ? "-" : hex(body)) + "\n";
}

// Relays both sides' lines; `rewrite` may change a candidate on its way. Runs until `goals` are
// reached or the session stops moving.
std::string relay_until(Side& viewer, Side& host, std::vector<std::function<bool()>> goals,
                        const m1::test_support::BodyRewrite& rewrite, const std::function<void()>& step = nullptr) {
  ProgressLimit limit(std::move(goals));
  while (!limit.done() && !limit.stalled()) {
    relay_round(viewer, host, {.rewrite = rewrite, .signalled = heard_by(limit)});
    if (step) step();
  }
  if (limit.done()) return {};
  return limit.trace() + "viewer:\n" + ::testing::PrintToString(viewer.lines) + "\nhost:\n" +
         ::testing::PrintToString(host.lines);
}

}  // namespace

// A relay-only session through coturn on loopback: only relayed candidates are signalled, the
// channels open and video flows; a credential with ':' and '@' authenticates; a refresh to a
// second user restarts ICE on new transports and the session goes on.
TEST(EngineIceServers, RelayOnlySessionThroughTurnAndCredentialRefresh) {
  TurnServer turn({"alice:p:a@ss", "bob:s3c@nd:x"});
  ASSERT_TRUE(turn.ready());
  const std::string exe = M1_ENGINE_TEST_HOST;
  // The viewer is made as the programs make it, put on loopback by the test builds' variable: the
  // TURN server's relayed addresses are loopback ones, dropped without it.
  Side viewer({exe, "--role=viewer", "--m1-create", "--report-stdout", "--log-stdout"},
              {{"M1_TEST_LOOPBACK_ICE", "1"}});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp";
  for (Side* side : {&viewer, &host}) side->child.write(command("ice_relay", "ice-v1", "alice\tp:a@ss\t" + url));
  viewer.child.write("ready 0 0 - -\n");
  const std::string failure =
      relay_until(viewer, host,
                  {[&] { return viewer.saw("rtc_media_connected"); }, [&] { return host.saw("rtc_media_connected"); },
                   [&] { return viewer.count("test_frame") >= 3; },
                   [&] { return host.saw("test_text side=host hex=" + hex("test\thello from viewer")); }},
                  nullptr);
  ASSERT_EQ(failure, "");
  for (Side* side : {&viewer, &host}) EXPECT_TRUE(side->saw("rtc_ice_policy=relay"));
  int candidates = 0;
  for (const Side* side : {&viewer, &host})
    for (const auto& s : side->signals)
      if (auto c = candidate_of(s); !c.empty()) {
        ++candidates;
        EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
      }
  EXPECT_GT(candidates, 0);
  EXPECT_FALSE(viewer.saw("rtc_candidate_dropped"));
  EXPECT_TRUE(turn.logged("user <alice>"));

  // New credentials for both sides: the viewer restarts ICE on a transport that uses them.
  const size_t frames_before = viewer.with_prefix("test_frame").size();
  for (Side* side : {&viewer, &host})
    side->child.write(command("ice_relay_refresh", "ice-v1", "bob\ts3c@nd:x\t" + url));
  const std::string refreshed =
      relay_until(viewer, host,
                  {[&] { return viewer.saw("rtc_ice_refresh relay=1 forced=1 ice_restart=1"); },
                   [&] { return viewer.count("rtc_media_connected") >= 2; },
                   [&] { return viewer.with_prefix("test_frame").size() > frames_before + 1; },
                   [&] { return host.count("test_text side=host hex=" + hex("test\thello from viewer")) >= 2; }},
                  nullptr);
  ASSERT_EQ(refreshed, "");
  EXPECT_TRUE(viewer.saw("rtc_ice_restart reason=turn_credentials"));
  // webrtcbin has none of the tuning knobs: said once per process, however many transports.
  EXPECT_EQ(viewer.count("rtc_ice_tuning_unavailable"), 1);
  EXPECT_TRUE(turn.logged("user <bob>"));
  bool second_generation = false;
  for (const auto& s : viewer.signals) second_generation |= s.rfind("rtc\toffer\t2\t", 0) == 0;
  EXPECT_TRUE(second_generation);
  for (const Side* side : {&viewer, &host})
    for (const auto& l : side->lines) {
      EXPECT_EQ(l.find("p:a@ss"), std::string::npos) << l;
      EXPECT_EQ(l.find("s3c@nd"), std::string::npos) << l;
    }
  EXPECT_FALSE(host.child.wait(0ms).has_value());
  end_session(viewer, host);
}

// The teardown of a relay-only session gives the relay its allocations back: each allocation the
// relay made is refreshed with lifetime 0 before the engines end, none is left to expire.
TEST(EngineIceServers, TeardownGivesTheRelayItsAllocationsBack) {
  TurnServer turn({"alice:pw"});
  ASSERT_TRUE(turn.ready());
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--m1-create", "--report-stdout", "--log-stdout"},
              {{"M1_TEST_LOOPBACK_ICE", "1"}});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp";
  for (Side* side : {&viewer, &host}) side->child.write(command("ice_relay", "ice-v1", "alice\tpw\t" + url));
  viewer.child.write("ready 0 0 - -\n");
  ASSERT_EQ(
      relay_until(viewer, host,
                  {[&] { return viewer.saw("rtc_media_connected"); }, [&] { return host.saw("rtc_media_connected"); }},
                  nullptr),
      "");
  end_session(viewer, host);
  const int allocated = turn.count(": new, realm=<test>");
  EXPECT_GT(allocated, 0);
  EXPECT_EQ(turn.count(", lifetime=0"), allocated);
  for (Side* side : {&viewer, &host}) {
    const std::string err = side->child.stderrText();
    EXPECT_EQ(err.find("still have alive TURN refreshes"), std::string::npos) << err;
    EXPECT_FALSE(side->saw("rtc_turn_release_timeout"));
  }
}

// A link cut between the engines: the viewer finds host and media quiet, rebuilds its transport
// and offers at the next generation; the host rebuilds for the new ICE credentials; video and
// input flow again on the new association and the host never stops.
TEST(EngineRecovery, CutLinkRecoversOnRebuiltTransports) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout", "--log-stdout", "--burst-each-ready"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  Hops hops;
  auto through_hops = [&](const Side&, const std::string& c) { return hops.route(c); };
  viewer.child.write("ready 0 0 - -\n");
  ASSERT_EQ(
      relay_until(viewer, host,
                  {[&] { return viewer.saw("rtc_media_connected"); }, [&] { return host.saw("rtc_media_connected"); },
                   [&] { return viewer.count("test_frame") >= 3; },
                   [&] { return host.saw("test_input side=host magic=18766 kind=8 seq=1005"); }},
                  through_hops),
      "");
  ASSERT_FALSE(hops.by_target.empty());
  // The link runs through the hops; which of them carries it is ICE's choice (a side may answer
  // the hop a check came from, as a peer-reflexive pair, and never use the other).
  uint64_t forwarded = 0;
  for (const auto& [port, hop] : hops.by_target) forwarded += hop->forwarded();
  EXPECT_GT(forwarded, 0u);

  hops.cut_all();
  size_t frames_at_recovery = 0;
  const std::string failure = relay_until(
      viewer, host,
      {[&] { return viewer.saw("rtc_ice_recovery active=1"); }, [&] { return viewer.saw("rtc_ice_restart reason="); },
       [&] { return viewer.saw("rtc_media_recovered elapsed_ms="); },
       [&] {
         if (frames_at_recovery == 0 && viewer.saw("rtc_media_recovered")) frames_at_recovery = viewer.lines.size();
         return frames_at_recovery > 0 && viewer.count("test_frame") > 0 &&
                viewer.lines.back().rfind("test_frame", 0) == 0;
       },
       [&] { return host.saw("test_input side=host magic=18766 kind=8 seq=2005"); }},
      through_hops);
  ASSERT_EQ(failure, "");
  bool new_generation = false;
  for (const auto& s : viewer.signals) new_generation |= s.rfind("rtc\toffer\t2\t", 0) == 0;
  EXPECT_TRUE(new_generation);
  EXPECT_TRUE(host.saw("rtc_transport_rebuild generation=2"));
  EXPECT_FALSE(viewer.saw("rtc_desktop_health_failed"));
  EXPECT_FALSE(host.child.wait(0ms).has_value());
  EXPECT_FALSE(host.saw("rtc_host_watchdog_exit"));
  end_session(viewer, host);
}

// A link cut for good (the rebuilt transports cannot reach each other either): the host ends
// 20 s after its connection was lost, with exit code 2. It takes over 20 s, so discovery skips it
// (the prefix) and ctest runs it on its own under the "slow" label (tests/CMakeLists.txt).
TEST(EngineRecovery, DISABLED_LinkCutForGoodEndsTheHost) {
  const std::string exe = M1_ENGINE_TEST_HOST;
  Side viewer({exe, "--role=viewer", "--loopback", "--report-stdout", "--log-stdout"});
  Side host({exe, "--role=host", "--loopback", "--report-stdout", "--log-stdout"});
  Hops hops;
  auto through_hops = [&](const Side&, const std::string& c) { return hops.route(c); };
  viewer.child.write("ready 0 0 - -\n");
  ASSERT_EQ(
      relay_until(viewer, host,
                  {[&] { return viewer.saw("rtc_media_connected"); }, [&] { return host.saw("rtc_media_connected"); },
                   [&] { return viewer.count("test_frame") >= 1; }},
                  through_hops),
      "");
  hops.cut_new = true;
  hops.cut_all();
  std::optional<int> code;
  const std::string failure = relay_until(viewer, host, {[&] {
                                            if (!code) code = host.child.wait(0ms);
                                            return code.has_value();
                                          }},
                                          through_hops);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(code, 2);
  const auto exit_lines = host.with_prefix("rtc_host_watchdog_exit");
  ASSERT_EQ(exit_lines.size(), 1u) << ::testing::PrintToString(host.lines);
  EXPECT_EQ(field(exit_lines[0], "reason"), "disconnected");
  viewer.child.write("bye 0 0 - -\n");
  viewer.child.wait(10s);
}
