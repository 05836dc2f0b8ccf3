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

// Gives every media section of each BUNDLE group the ICE credentials (ice-ufrag, ice-pwd) of the
// group's tagged section, its first mid: bundled sections share that section's transport. Other
// sections and lines are kept; lines are re-joined with CRLF.
std::string share_bundle_credentials(std::string_view sdp);

// An answer whose BUNDLE group accepted the offer's tagged section names that section first (as the
// answerer-tagged one); the answer's other lines are kept, re-joined with CRLF.
std::string tag_answer_bundles_as_offered(std::string_view answer, std::string_view offer);

// Every data section (m=application) announces `bytes` as its largest message: an existing
// "a=max-message-size:" line gets the value, a section without one gets it after its last line.
// Other lines are kept; lines are re-joined with CRLF.
std::string announce_max_message_size(std::string_view sdp, size_t bytes);

// One format of a media section: payload type, clock rate, encoding name and fmtp parameters.
struct SdpPayloadFormat {
  std::string payload_type;
  int clock_rate = 0;
  SdpVideoFormat format;
};
// The formats of the first video section that is not rejected, in the section's order; nothing
// when there is no such section. (A bundle-only section with port 0 is not rejected.)
std::optional<std::vector<SdpPayloadFormat>> live_video_formats(std::string_view sdp);
// Whether an offered format carries the stream a local format describes: same encoding name
// (case-insensitive) at 90 kHz; for H.264 also the same profile (from profile-level-id, the level
// aside) and packetization mode; for H.265 the same profile-id.
bool video_format_matches(const SdpVideoFormat& local, const SdpPayloadFormat& offered);
// The offered format to send: of the first live video section, one at a dynamic payload type
// (96-127) that matches a local format; the one at `keep` (the type already in use) when it
// matches, else that of the first local format, in the local preference order.
std::optional<SdpPayloadFormat> choose_video_format(std::string_view sdp, const std::vector<SdpVideoFormat>& local,
                                                    std::string_view keep = {});
// Whether the first live video section of a description has its author sending video (sendrecv
// or sendonly) in a named format.
bool video_section_sends(std::string_view sdp);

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
