// The engine's readers of peer and parent bytes. The first byte picks the reader:
//  - a command line of standard input; a parsed command re-encodes to a line that parses to it;
//  - an SDP through the SDP tools and a candidate line through the candidate parser;
//  - data-channel messages delivered to a host engine over the fake transport, as the peer
//    sends them: the desktop_input handshake on "ctrl" and input records on the two input
//    channels. Only 12-byte records of "input_fast" and 20-byte ones of "input_reliable" reach
//    the input callback, and the v2 kinds 13 and 14 only once the handshake is done;
//  - an ICE server list as the app sends it (a flag byte, the tag up to a NUL, the body): an
//    accepted list keeps every limit, and its URLs pass the URL check on their own;
//  - interface texts through the network filter and addresses through the candidate filter.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the engine's tests and exits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine_impl.h"
#include "fake_peer_transport.h"
#include "fuzz_support.h"
#include "network_selection.h"
#include "sdp_tools.h"

struct M1EngineTestAccess {
  static m1::TaskThread& thread(M1Engine* e) { return e->signalling_; }
};

using namespace m1;
using m1::testing::FakeDataChannel;
using m1::testing::FakeTransportFactory;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kCommandLine, kSdp, kCandidate, kChannels, kIceList, kNetwork, kReaders };

void commandLine(const std::string& line) {
  const ParsedCommand parsed = parse_command_line(line);
  if (parsed.status != ParseStatus::Ok) return;
  const CommandLine& c = parsed.command;
  auto field = [](const std::string& bytes) { return bytes.empty() ? std::string("-") : encode_hex(bytes); };
  const std::string again = c.kind + " " + std::to_string(c.generation) + " " + std::to_string(c.index) + " " +
                            field(c.label) + " " + field(c.body);
  const ParsedCommand reparsed = parse_command_line(again);
  check(reparsed.status == ParseStatus::Ok || c.kind == "bye", "a re-encoded command line does not parse");
  if (c.kind == "bye") return;
  check(reparsed.command.kind == c.kind && reparsed.command.generation == c.generation &&
            reparsed.command.index == c.index && reparsed.command.label == c.label && reparsed.command.body == c.body,
        "a re-encoded command line parses to another command");
  check(decode_hex_field(encode_hex(c.body)) == c.body || c.body.empty(), "hex does not round-trip");
}

void sdp(const std::string& text) {
  const std::string tuned = tune_opus_sdp(text);
  (void)first_video_format(text);
  const int codec = negotiated_video_codec(text);
  check(codec >= 0 && codec <= 3 && codec_text_name(codec) != nullptr, "an unknown negotiated codec");
  (void)sdp_ice_ufrag(text);
  for (int32_t index = 0; index < 4; ++index) {
    if (auto mid = sdp_mid_for_mline(text, index)) {
      auto back = sdp_mline_for_mid(text, *mid);
      check(back.has_value() && *back <= index, "a section's mid does not lead back to a section");
    }
  }
  // Tuning twice changes nothing more.
  check(tune_opus_sdp(tuned) == tuned, "tuning an SDP twice changed it again");
}

void candidate(const std::string& text) {
  const auto parsed = parse_candidate(text);
  if (!parsed) return;
  check(parsed->type == "host" || parsed->type == "srflx" || parsed->type == "prflx" || parsed->type == "relay",
        "a candidate of an unknown type parsed");
  check(!parsed->address.empty(), "a candidate without an address parsed");
  (void)is_loopback_address(parsed->address);
  IceCandidate ice;
  ice.candidate = text;
  (void)is_private_host_candidate(ice);
}

void iceList(const std::string& input) {
  if (input.empty()) return;
  const bool relay_only = (input[0] & 1) != 0;
  const std::string rest = input.substr(1);
  const size_t nul = rest.find('\0');
  const std::string tag = nul == std::string::npos ? std::string() : rest.substr(0, nul);
  const std::string body = nul == std::string::npos ? rest : rest.substr(nul + 1);
  const auto list = ice::parse_ice_servers(tag, body, relay_only);
  if (!list) return;
  check(body.size() <= ice::kMaxListBytes, "a list over the size limit was accepted");
  check(list->servers.size() <= ice::kMaxLines, "a list with too many entries was accepted");
  check(!relay_only || list->has_relay, "a relay-only list without a relay server was accepted");
  bool relay = false;
  for (const auto& server : list->servers) {
    check(!server.urls.empty() && server.urls.size() <= ice::kMaxUrlsPerEntry, "an entry with a bad URL count");
    check(server.username.size() <= ice::kMaxFieldBytes && server.credential.size() <= ice::kMaxFieldBytes,
          "an over-long credential was accepted");
    for (const auto& url : server.urls) {
      check(ice::validate_ice_url(url), "an accepted URL fails the URL check");
      const bool stun = url.rfind("stun:", 0) == 0;
      relay |= !stun;
      check(stun || (!server.username.empty() && !server.credential.empty()), "a TURN URL without credentials");
    }
  }
  check(relay == list->has_relay, "the relay flag does not match the URLs");
}

void network(const std::string& input) {
  const size_t nul = input.find('\0');
  ice::NetworkFacts facts;
  facts.name = input.substr(0, nul);
  facts.description = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  facts.addresses = {facts.description};
  const bool hidden = ice::network_hidden(facts);
  const auto kept = ice::gathering_addresses({facts});
  check(!hidden || kept.empty(), "a hidden network gave gathering addresses");
  for (const auto& a : kept) check(!ice::is_fake_candidate_address(a), "a fake address was kept for gathering");
  (void)ice::is_loopback_address_text(facts.name);
}

struct NullSource final : VideoTrackSource {
  void set_sink(std::function<void(const VideoFrame&)>) override {}
  int32_t width() const override { return 2; }
  int32_t height() const override { return 2; }
  int32_t fps() const override { return 1; }
};

// One host engine for the whole run: a peer's messages arrive on one long-lived session.
struct Host {
  std::mutex mutex;
  std::vector<std::string> records;
  FakeTransportFactory* factory = nullptr;
  M1Engine* engine = nullptr;
  bool handshaken = false;

  Host() {
    M1EngineConfig config;
    config.role = true;
    config.video_source = std::make_shared<NullSource>();
    config.input_callback = [this](const uint8_t* d, size_t n) {
      std::lock_guard lock(mutex);
      records.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    EngineOptions options;
    auto f = std::make_unique<FakeTransportFactory>();
    factory = f.get();
    options.transport_factory = std::move(f);
    options.output = [](const std::string&) {};
    options.input_fd = -1;
    engine = create_engine(std::move(config), std::move(options));
    on_thread([&] {
      check(factory->last != nullptr, "the host engine made no transport");
      for (const char* label : {"input_fast", "input_reliable", "ctrl"}) {
        auto c = std::make_shared<FakeDataChannel>(label);
        factory->last->channels_.push_back(c);
        factory->last->observer_.on_data_channel(c);
      }
      for (auto& c : factory->last->channels_) c->set_state(DataChannelState::Open);
    });
  }
  template <typename F>
  void on_thread(F f) {
    M1EngineTestAccess::thread(engine).invoke(f);
  }
  FakeDataChannel& channel(std::size_t index) { return *factory->last->channels_.at(index); }
};
Host* host = nullptr;

void channels(const std::uint8_t* data, std::size_t size) {
  // Messages: [channel 0-2 | binary flag << 7] [length] [bytes...]
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t head = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::string bytes(reinterpret_cast<const char*>(data) + at + 2, length);
    at += 2 + length;
    const std::size_t index = (head & 0x7f) % 3;
    const bool binary = (head & 0x80) != 0;
    std::size_t before = 0;
    {
      std::lock_guard lock(host->mutex);
      before = host->records.size();
    }
    host->on_thread([&] { host->channel(index).deliver(bytes, binary); });
    host->on_thread([] {});
    std::lock_guard lock(host->mutex);
    if (!binary && index == 2 && bytes == "desktop_input\tv2\tviewer") host->handshaken = true;
    for (std::size_t i = before; i < host->records.size(); ++i) {
      const std::string& r = host->records[i];
      check(binary && ((index == 0 && r.size() == 12) || (index == 1 && r.size() == 20)),
            "an input record reached the callback from the wrong channel or with the wrong size");
      const auto kind = static_cast<std::uint8_t>(r[2]);
      check((kind != 13 && kind != 14) || (host->handshaken && index == 1), "a v2 record passed before the handshake");
    }
    host->records.clear();
  }
}

std::string record(std::uint8_t kind, std::size_t size) {
  std::string r(size, '\0');
  r[0] = 0x4E;
  r[1] = 0x49;
  r[2] = static_cast<char>(kind);
  return r;
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* line :
       {"offer 3 0 - 763d30", "candidate 2 1 30 6162\r", "control 0 0 - 4A4b", "  ready\t5  0 -   -  extra fields",
        "x 18446744073709551615 2147483647 - -", "auth token", "bye 1 0 zz zz", "offer 1 0 6 -", "offer 1 0 - 76g"}) {
    seeds.add(kCommandLine, line);
  }
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=mid:1\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\na=rtpmap:98 H265/90000\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  seeds.add(kSdp, offer);
  seeds.add(kSdp, "m=video 0 RTP/AVP 96\na=mid:v\n");
  for (const char* c :
       {"candidate:1 1 UDP 2015364095 192.168.1.7 5000 typ host",
        "candidate:2 1 UDP 1686052607 203.0.113.5 6000 typ srflx raddr 192.168.1.7 rport 5000",
        "candidate:3 1 UDP 2015364095 127.0.0.1 7000 typ host", "candidate:4 1 tcp 1 fe80::1 9 typ host tcptype active",
        "candidate:5 1 UDP 1 h 70000 typ relay"}) {
    seeds.add(kCandidate, c);
  }
  auto message = [](std::uint8_t head, const std::string& bytes) {
    return std::string(1, static_cast<char>(head)) + std::string(1, static_cast<char>(bytes.size())) + bytes;
  };
  auto ice_seed = [&](bool relay, const std::string& tag, const std::string& body) {
    seeds.add(kIceList, std::string(1, relay ? '\1' : '\0') + tag + std::string(1, '\0') + body);
  };
  ice_seed(false, "ice-v1", "user\tsecret\tturn:turn.example.org:3478?transport=udp");
  ice_seed(true, "ice-v1", "\t\tstun:stun.example.org\nu\tp\tturns:[2001:db8::1]:443?transport=tcp");
  ice_seed(true, "turn:turn.example.org:3478", "us:er@x\np@ss");
  ice_seed(false, "ice-v1", "");
  auto network_seed = [&](const std::string& name, const std::string& description) {
    seeds.add(kNetwork, name + std::string(1, '\0') + description);
  };
  network_seed("eth0", "e1000e");
  network_seed("Meta", "Meta Tunnel");
  network_seed("wlan0", "Realtek metadata port");
  network_seed("Tailscale", "Tailscale Tunnel (Wintun)");
  network_seed("eth1", "198.18.0.1");
  seeds.add(kChannels, message(0x81, record(13, 20)) + message(0x81, record(2, 12)) + message(0x80, record(1, 12)) +
                           message(2, "desktop_input\tv2\tviewer") + message(0x81, record(13, 20)) +
                           message(2, "ping") + message(2, "audio\tenabled\t1") + message(2, "quality\tcap\tlan_v1"));
}

// Channel messages need an engine thread: it is started on first use only.
void channelMessages(const std::string& bytes) {
  if (!host) host = new Host;
  channels(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {commandLine, sdp, candidate, channelMessages, iceList, network};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
