// Feeds arbitrary bytes to the SDP tools the engine runs on a remote description before applying
// it, or on an answer it made: BUNDLE credential sharing and tag order, video format listing,
// matching and choice, the direction and codec checks. Nothing may crash or read out of bounds,
// and a chosen format must match one of the local formats it was chosen for.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of descriptions there and exits.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sdp_tools.h"

namespace {

const std::vector<m1::SdpVideoFormat>& local_formats() {
  static const std::vector<m1::SdpVideoFormat> formats = {
      m1::make_hevc_format(false, true),
      {"H264", {{"profile-level-id", "640034"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}},
      {"H264", {{"profile-level-id", "42e034"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}}};
  return formats;
}

void write_seeds(const std::string& dir) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string seeds[] = {
      head +
          "a=group:BUNDLE 0 1\r\nm=video 9 UDP/TLS/RTP/SAVPF 99 100\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
          "a=ice-pwd:abcdabcdabcdabcdabcdabcd\r\na=rtpmap:99 H264/90000\r\n"
          "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
          "a=rtpmap:100 H265/90000\r\na=fmtp:100 profile-id=1\r\na=recvonly\r\n"
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=ice-ufrag:efgh\r\n"
          "a=ice-pwd:efghefghefghefghefghefgh\r\n",
      head +
          "a=ice-ufrag:ssss\r\na=ice-pwd:spwdspwdspwdspwdspwdspwd\r\na=group:BUNDLE v a\r\na=group:BUNDLE x\r\n"
          "m=video 0 X 96\r\na=bundle-only\r\na=mid:v\r\na=rtpmap:96 h264/90000\r\na=sendonly\r\n"
          "m=audio 9 X 111\r\na=mid:a\r\na=ice-ufrag:aaaa\r\na=rtpmap:111 opus/48000/2\r\n",
      head +
          "a=inactive\nm=video 9 X 127\na=rtpmap:127 H264/90000/x\na=fmtp:127 packetization-mode=1; "
          "profile-level-id=64001f\n",
  };
  int n = 0;
  for (const auto& s : seeds) std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VELMORA_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Also read as an offer (first half) and its answer (second half).
  (void)m1::tag_answer_bundles_as_offered(text.substr(size / 2), text.substr(0, size / 2));
  for (const std::string& sdp : {std::string(text), m1::share_bundle_credentials(text)}) {
    if (auto chosen = m1::choose_video_format(sdp, local_formats())) {
      bool matched = false;
      for (const auto& local : local_formats()) matched |= m1::video_format_matches(local, *chosen);
      if (!matched) __builtin_trap();
    }
    if (auto formats = m1::live_video_formats(sdp))
      for (const auto& f : *formats)
        for (const auto& local : local_formats()) (void)m1::video_format_matches(local, f);
    (void)m1::video_section_sends(sdp);
    (void)m1::negotiated_video_codec(sdp);
    (void)m1::first_video_format(sdp);
  }
  return 0;
}
