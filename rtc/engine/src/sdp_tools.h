#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m1/peer_transport.h"
#include "m1/video_codec_settings.h"

namespace m1 {

// Completes every Opus format line with the stereo and bit-rate keys; re-joins lines with CRLF.
std::string tune_opus_sdp(std::string_view sdp);

// First codec of the first video section that is not rejected and has a codec.
std::optional<SdpVideoFormat> first_video_format(std::string_view sdp);
// 1 H.264, 2 HEVC Main, 3 HEVC Main10, 0 anything else.
int negotiated_video_codec(std::string_view sdp);
const char* codec_text_name(int value);

// The value of "a=mid:" of the media section at `mline_index`, or nothing.
std::optional<std::string> sdp_mid_for_mline(std::string_view sdp, int32_t mline_index);
// The media section index whose "a=mid:" is `mid`, or nothing.
std::optional<int32_t> sdp_mline_for_mid(std::string_view sdp, std::string_view mid);

// The first "a=ice-ufrag:" value, or empty.
std::string sdp_ice_ufrag(std::string_view sdp);

struct ParsedCandidate {
  std::string address;
  uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
};
// Parses "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
std::optional<ParsedCandidate> parse_candidate(std::string_view text);
bool is_private_host_candidate(const IceCandidate& candidate);
bool is_loopback_address(std::string_view address);

}  // namespace m1
