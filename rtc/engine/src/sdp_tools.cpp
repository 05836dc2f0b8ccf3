#include "sdp_tools.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <set>

#include "command_line.h"
#include "platform/text.h"

namespace m1 {

namespace {
std::vector<std::string> split_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t lf = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// The session block (index 0) and one block per media section, each starting with its m= line.
std::vector<std::vector<std::string>> split_blocks(std::string_view sdp) {
  std::vector<std::vector<std::string>> blocks(1);
  for (auto& line : split_lines(sdp)) {
    if (std::string_view(line).starts_with("m=")) blocks.emplace_back();
    blocks.back().push_back(std::move(line));
  }
  return blocks;
}

std::optional<std::string> block_attribute(const std::vector<std::string>& block, std::string_view name) {
  const std::string prefix = "a=" + std::string(name) + ":";
  for (const auto& line : block)
    if (std::string_view(line).starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

bool block_has_flag(const std::vector<std::string>& block, std::string_view name) {
  const std::string line = "a=" + std::string(name);
  return std::find(block.begin(), block.end(), line) != block.end();
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

std::string tune_opus_sdp(std::string_view sdp) {
  std::vector<std::string> lines = split_lines(sdp);
  std::set<std::string> opus;
  for (const auto& line : lines) {
    if (!std::string_view(line).starts_with("a=rtpmap:")) continue;
    size_t space = line.find(' ', 9);
    if (space == std::string::npos) continue;
    if (std::string_view(std::string_view(line).substr(space + 1)).starts_with("opus/48000/2"))
      opus.insert(line.substr(9, space - 9));
  }
  static constexpr std::pair<const char*, const char*> keys[] = {{"stereo=", ";stereo=1"},
                                                                 {"sprop-stereo=", ";sprop-stereo=1"},
                                                                 {"maxaveragebitrate=", ";maxaveragebitrate=128000"},
                                                                 {"usedtx=", ";usedtx=0"}};
  for (const auto& pt : opus) {
    const std::string fmtp = "a=fmtp:" + pt + " ";
    bool found = false;
    for (auto& line : lines) {
      if (!std::string_view(line).starts_with(fmtp)) continue;
      found = true;
      for (const auto& [key, addition] : keys)
        if (line.find(key) == std::string::npos) line += addition;
    }
    if (found) continue;
    const std::string rtpmap = "a=rtpmap:" + pt + " ";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::string_view(lines[i]).starts_with(rtpmap)) {
        lines.insert(lines.begin() + static_cast<long>(i) + 1,
                     fmtp + "stereo=1;sprop-stereo=1;maxaveragebitrate=128000;usedtx=0");
        break;
      }
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

namespace {

// "m=<media> <port> <proto> <fmt>..." split into words; empty for other lines.
std::vector<std::string_view> media_words(std::string_view m_line) {
  if (!std::string_view(m_line).starts_with("m=")) return {};
  return split_ws(m_line.substr(2));
}

// A section is rejected by port 0, unless it is a bundle-only section riding on its group's transport.
bool rejected(const std::vector<std::string>& block) {
  auto words = media_words(block.front());
  return words.size() < 3 || (words[1] == "0" && !block_has_flag(block, "bundle-only"));
}

std::map<std::string, std::string> fmtp_parameters(std::string_view params) {
  std::map<std::string, std::string> out;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view kv = params.substr(0, semi);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    while (!kv.empty() && kv.back() == ' ') kv.remove_suffix(1);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return out;
}

// The formats of one section that have an rtpmap line, in the m= line's order.
std::vector<SdpPayloadFormat> block_formats(const std::vector<std::string>& block) {
  std::vector<SdpPayloadFormat> out;
  auto words = media_words(block.front());
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string pt(words[i]);
    SdpPayloadFormat f;
    f.payload_type = pt;
    bool named = false;
    for (size_t k = 1; k < block.size(); ++k) {
      std::string_view l = block[k];
      if (std::string_view(l).starts_with("a=rtpmap:" + pt + " ")) {
        std::string_view enc = l.substr(9 + pt.size() + 1);
        const size_t slash = enc.find('/');
        f.format.name = std::string(enc.substr(0, slash));
        if (slash != std::string_view::npos) {
          std::string_view rate = enc.substr(slash + 1);
          rate = rate.substr(0, rate.find('/'));
          if (auto v = parse_u64(rate); v && *v <= 10000000) f.clock_rate = static_cast<int>(*v);
        }
        named = !f.format.name.empty();
      } else if (std::string_view(l).starts_with("a=fmtp:" + pt + " ")) {
        f.format.parameters = fmtp_parameters(l.substr(7 + pt.size() + 1));
      }
    }
    if (named) out.push_back(std::move(f));
  }
  return out;
}

// The first video section that is not rejected.
const std::vector<std::string>* live_video_block(const std::vector<std::vector<std::string>>& blocks) {
  for (size_t i = 1; i < blocks.size(); ++i) {
    auto words = media_words(blocks[i].front());
    if (!words.empty() && words[0] == "video" && !rejected(blocks[i])) return &blocks[i];
  }
  return nullptr;
}

std::optional<std::string> parameter(const SdpVideoFormat& f, std::string_view key) {
  for (const auto& [k, v] : f.parameters)
    if (lower(k) == key) return v;
  return std::nullopt;
}

// H.264 profiles as profile_idc and the constraint flags of profile-iop name them: the same
// bitstream rules under different flags count as one profile.
enum class H264Profile { ConstrainedBaseline, Baseline, Main, Extended, High, ConstrainedHigh, Other };
struct H264ProfileId {
  H264Profile profile = H264Profile::Other;
  uint8_t idc = 0, iop = 0;
  bool operator==(const H264ProfileId& o) const {
    return profile == o.profile && (profile != H264Profile::Other || (idc == o.idc && iop == o.iop));
  }
};
std::optional<H264ProfileId> h264_profile(const SdpVideoFormat& f) {
  // Without the parameter the stream is Baseline at level 1.
  const std::string digits = parameter(f, "profile-level-id").value_or("42000a");
  if (digits.size() != 6) return std::nullopt;
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const int n = text::hexDigitValue(digits[static_cast<size_t>(2 * i + k)]);
      if (n < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(n);
    }
    bytes[i] = static_cast<uint8_t>(v);
  }
  H264ProfileId id{H264Profile::Other, bytes[0], bytes[1]};
  const bool set0 = id.iop & 0x80, set1 = id.iop & 0x40, set4 = id.iop & 0x08, set5 = id.iop & 0x04;
  switch (id.idc) {
    case 0x42:  // Baseline; with constraint_set1 the stream also obeys Main: Constrained Baseline
      id.profile = set1 ? H264Profile::ConstrainedBaseline : H264Profile::Baseline;
      break;
    case 0x4D:  // Main; with constraint_set0 the stream also obeys Baseline
      id.profile = set0 ? H264Profile::ConstrainedBaseline : H264Profile::Main;
      break;
    case 0x58:  // Extended; constraint_set0 (+ set1) narrow it to (Constrained) Baseline
      id.profile = set0 ? (set1 ? H264Profile::ConstrainedBaseline : H264Profile::Baseline) : H264Profile::Extended;
      break;
    case 0x64:  // High; constraint_set4 + set5 make Constrained High
      id.profile = set4 && set5 ? H264Profile::ConstrainedHigh : H264Profile::High;
      break;
    default:
      break;
  }
  return id;
}

}  // namespace

std::string share_bundle_credentials(std::string_view sdp) {
  auto blocks = split_blocks(sdp);
  auto section_of = [&](std::string_view mid) -> size_t {
    for (size_t i = 1; i < blocks.size(); ++i)
      if (block_attribute(blocks[i], "mid") == mid) return i;
    return 0;
  };
  std::vector<std::vector<std::string_view>> groups;
  std::vector<std::string> group_lines;
  for (const auto& line : blocks[0])
    if (std::string_view(line).starts_with("a=group:")) group_lines.push_back(line.substr(8));
  for (const auto& line : group_lines) {
    auto words = split_ws(line);
    if (words.size() < 2 || words[0] != "BUNDLE") continue;
    const size_t tagged = section_of(words[1]);
    if (tagged == 0) continue;
    for (const char* name : {"ice-ufrag", "ice-pwd"}) {
      const std::string prefix = "a=" + std::string(name) + ":";
      const auto session = block_attribute(blocks[0], name);
      auto value = block_attribute(blocks[tagged], name);
      if (!value) value = session;
      if (!value) continue;
      for (size_t w = 2; w < words.size(); ++w) {
        const size_t k = section_of(words[w]);
        if (k == 0 || k == tagged) continue;
        bool present = false;
        for (auto& l : blocks[k])
          if (std::string_view(l).starts_with(prefix)) {
            l = prefix + *value;
            present = true;
          }
        if (!present && session != value) blocks[k].push_back(prefix + *value);
      }
    }
  }
  std::vector<std::string> lines;
  for (const auto& b : blocks) lines.insert(lines.end(), b.begin(), b.end());
  return join_lines(lines);
}

std::string announce_max_message_size(std::string_view sdp, size_t bytes) {
  auto blocks = split_blocks(sdp);
  const std::string line = "a=max-message-size:" + std::to_string(bytes);
  for (size_t i = 1; i < blocks.size(); ++i) {
    auto& block = blocks[i];
    if (!std::string_view(block[0]).starts_with("m=application ")) continue;
    bool present = false;
    for (auto& l : block)
      if (std::string_view(l).starts_with("a=max-message-size:")) {
        l = line;
        present = true;
      }
    if (!present) block.push_back(line);
  }
  std::vector<std::string> lines;
  for (const auto& b : blocks) lines.insert(lines.end(), b.begin(), b.end());
  return join_lines(lines);
}

std::string tag_answer_bundles_as_offered(std::string_view answer, std::string_view offer) {
  std::vector<std::string> offered_tags;
  const auto offer_blocks = split_blocks(offer);
  for (const auto& line : offer_blocks[0]) {
    if (!std::string_view(line).starts_with("a=group:")) continue;
    auto words = split_ws(std::string_view(line).substr(8));
    if (words.size() >= 2 && words[0] == "BUNDLE") offered_tags.emplace_back(words[1]);
  }
  std::vector<std::string> lines = split_lines(answer);
  for (auto& line : lines) {
    if (!std::string_view(line).starts_with("a=group:")) continue;
    auto words = split_ws(std::string_view(line).substr(8));
    if (words.size() < 3 || words[0] != "BUNDLE") continue;
    std::vector<std::string> mids(words.begin() + 1, words.end());
    for (const auto& tag : offered_tags) {
      auto it = std::find(mids.begin(), mids.end(), tag);
      if (it == mids.end()) continue;
      std::rotate(mids.begin(), it, it + 1);
      break;
    }
    line = "a=group:BUNDLE";
    for (const auto& mid : mids) line += " " + mid;
  }
  return join_lines(lines);
}

std::optional<std::vector<SdpPayloadFormat>> live_video_formats(std::string_view sdp) {
  const auto blocks = split_blocks(sdp);
  const auto* block = live_video_block(blocks);
  if (!block) return std::nullopt;
  return block_formats(*block);
}

bool video_format_matches(const SdpVideoFormat& local, const SdpPayloadFormat& offered) {
  if (lower(local.name) != lower(offered.format.name) || offered.clock_rate != 90000) return false;
  const std::string name = lower(local.name);
  if (name == "h264") {
    auto mode = [](const SdpVideoFormat& f) { return parameter(f, "packetization-mode").value_or("0"); };
    const auto a = h264_profile(local), b = h264_profile(offered.format);
    return mode(local) == mode(offered.format) && a && b && *a == *b;
  }
  if (name == "h265") {
    auto profile = [](const SdpVideoFormat& f) { return parameter(f, "profile-id").value_or("1"); };
    return profile(local) == profile(offered.format);
  }
  return true;
}

bool is_same_video_format(const SdpVideoFormat& local, const SdpVideoFormat& other) {
  return video_format_matches(local, SdpPayloadFormat{"", 90000, other});
}

std::optional<SdpPayloadFormat> choose_video_format(std::string_view sdp, const std::vector<SdpVideoFormat>& local,
                                                    std::string_view keep) {
  const auto offered = live_video_formats(sdp);
  if (!offered) return std::nullopt;
  auto sendable = [](const SdpPayloadFormat& o, const SdpVideoFormat& l) {
    const auto pt = parse_u64(o.payload_type);
    return pt && *pt >= 96 && *pt <= 127 && video_format_matches(l, o);
  };
  if (!keep.empty())
    for (const auto& o : *offered)
      if (o.payload_type == keep)
        for (const auto& l : local)
          if (sendable(o, l)) return o;
  for (const auto& l : local)
    for (const auto& o : *offered)
      if (sendable(o, l)) return o;
  return std::nullopt;
}

bool video_section_sends(std::string_view sdp) {
  const auto blocks = split_blocks(sdp);
  const auto* block = live_video_block(blocks);
  if (!block || block_formats(*block).empty()) return false;
  const bool recv_only = block_has_flag(*block, "recvonly") || block_has_flag(*block, "inactive");
  return !recv_only && (!block_has_flag(blocks[0], "recvonly") && !block_has_flag(blocks[0], "inactive"));
}

std::optional<SdpVideoFormat> first_video_format(std::string_view sdp) {
  const auto blocks = split_blocks(sdp);
  for (size_t i = 1; i < blocks.size(); ++i) {
    auto words = media_words(blocks[i].front());
    if (words.size() < 4 || words[0] != "video" || rejected(blocks[i])) continue;
    auto formats = block_formats(blocks[i]);
    // The first format of the m= line, when it is named.
    if (formats.empty() || formats.front().payload_type != words[3]) continue;
    return formats.front().format;
  }
  return std::nullopt;
}

int negotiated_video_codec(std::string_view sdp) {
  auto format = first_video_format(sdp);
  if (!format) return 0;
  if (format->name == "H264") return 1;
  if (format->name == "H265") return is_hevc_main10(*format) ? 3 : 2;
  return 0;
}

const char* codec_text_name(int value) {
  switch (value) {
    case 1:
      return "h264";
    case 2:
      return "h265";
    case 3:
      return "h265_main10";
    default:
      return "none";
  }
}

std::optional<std::string> sdp_mid_for_mline(std::string_view sdp, int32_t mline_index) {
  int32_t index = -1;
  for (const auto& line : split_lines(sdp)) {
    if (std::string_view(line).starts_with("m="))
      ++index;
    else if (index == mline_index && std::string_view(line).starts_with("a=mid:"))
      return line.substr(6);
  }
  return std::nullopt;
}

std::optional<int32_t> sdp_mline_for_mid(std::string_view sdp, std::string_view mid) {
  int32_t index = -1;
  for (const auto& line : split_lines(sdp)) {
    if (std::string_view(line).starts_with("m="))
      ++index;
    else if (index >= 0 && std::string_view(line).starts_with("a=mid:") && std::string_view(line).substr(6) == mid)
      return index;
  }
  return std::nullopt;
}

std::string sdp_ice_ufrag(std::string_view sdp) {
  for (const auto& line : split_lines(sdp))
    if (std::string_view(line).starts_with("a=ice-ufrag:")) return line.substr(12);
  return {};
}

std::optional<ParsedCandidate> parse_candidate(std::string_view text) {
  if (std::string_view(text).starts_with("a=")) text.remove_prefix(2);
  if (!std::string_view(text).starts_with("candidate:")) return std::nullopt;
  auto parts = split_ws(text.substr(10));
  // foundation component transport priority address port "typ" type
  if (parts.size() < 8 || parts[6] != "typ") return std::nullopt;
  ParsedCandidate c;
  c.address = std::string(parts[4]);
  unsigned port = 0;
  if (parts[5].empty() || parts[5].size() > 5) return std::nullopt;
  for (char ch : parts[5]) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) return std::nullopt;
  c.port = static_cast<uint16_t>(port);
  c.type = std::string(parts[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, c.address.c_str(), &v4) != 1 && inet_pton(AF_INET6, c.address.c_str(), &v6) != 1 &&
      !(c.address.size() > 6 && c.address.ends_with(".local")))
    return std::nullopt;
  return c;
}

bool is_private_host_candidate(const IceCandidate& candidate) {
  auto c = parse_candidate(candidate.candidate);
  if (!c || c->type != "host") return false;
  in_addr a{};
  if (inet_pton(AF_INET, c->address.c_str(), &a) != 1) return false;
  const uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1u) || (ip >> 16) == (192u << 8 | 168u);
}

bool is_loopback_address(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace m1
