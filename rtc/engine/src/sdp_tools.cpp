#include "sdp_tools.h"

#include <arpa/inet.h>
#include <set>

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

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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
    if (!starts_with(line, "a=rtpmap:")) continue;
    size_t space = line.find(' ', 9);
    if (space == std::string::npos) continue;
    if (starts_with(std::string_view(line).substr(space + 1), "opus/48000/2")) opus.insert(line.substr(9, space - 9));
  }
  static constexpr std::pair<const char*, const char*> keys[] = {{"stereo=", ";stereo=1"},
                                                                 {"sprop-stereo=", ";sprop-stereo=1"},
                                                                 {"maxaveragebitrate=", ";maxaveragebitrate=128000"},
                                                                 {"usedtx=", ";usedtx=0"}};
  for (const auto& pt : opus) {
    const std::string fmtp = "a=fmtp:" + pt + " ";
    bool found = false;
    for (auto& line : lines) {
      if (!starts_with(line, fmtp)) continue;
      found = true;
      for (const auto& [key, addition] : keys)
        if (line.find(key) == std::string::npos) line += addition;
    }
    if (found) continue;
    const std::string rtpmap = "a=rtpmap:" + pt + " ";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (starts_with(lines[i], rtpmap)) {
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

std::optional<SdpVideoFormat> first_video_format(std::string_view sdp) {
  std::vector<std::string> lines = split_lines(sdp);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "m=video ")) continue;
    auto parts = split_ws(std::string_view(lines[i]).substr(2));
    // media port proto fmt...
    if (parts.size() < 4 || parts[1] == "0") continue;
    const std::string pt(parts[3]);
    SdpVideoFormat format;
    bool named = false;
    for (size_t k = i + 1; k < lines.size() && !starts_with(lines[k], "m="); ++k) {
      std::string_view l = lines[k];
      if (starts_with(l, "a=rtpmap:" + pt + " ")) {
        std::string_view enc = l.substr(9 + pt.size() + 1);
        format.name = std::string(enc.substr(0, enc.find('/')));
        named = true;
      } else if (starts_with(l, "a=fmtp:" + pt + " ")) {
        std::string_view params = l.substr(7 + pt.size() + 1);
        while (!params.empty()) {
          size_t semi = params.find(';');
          std::string_view kv = params.substr(0, semi);
          while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
          size_t eq = kv.find('=');
          if (eq != std::string_view::npos)
            format.parameters[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
          if (semi == std::string_view::npos) break;
          params.remove_prefix(semi + 1);
        }
      }
    }
    if (!named) continue;
    return format;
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
    if (starts_with(line, "m="))
      ++index;
    else if (index == mline_index && starts_with(line, "a=mid:"))
      return line.substr(6);
  }
  return std::nullopt;
}

std::optional<int32_t> sdp_mline_for_mid(std::string_view sdp, std::string_view mid) {
  int32_t index = -1;
  for (const auto& line : split_lines(sdp)) {
    if (starts_with(line, "m="))
      ++index;
    else if (index >= 0 && starts_with(line, "a=mid:") && std::string_view(line).substr(6) == mid)
      return index;
  }
  return std::nullopt;
}

std::string sdp_ice_ufrag(std::string_view sdp) {
  for (const auto& line : split_lines(sdp))
    if (starts_with(line, "a=ice-ufrag:")) return line.substr(12);
  return {};
}

std::optional<ParsedCandidate> parse_candidate(std::string_view text) {
  if (starts_with(text, "a=")) text.remove_prefix(2);
  if (!starts_with(text, "candidate:")) return std::nullopt;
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
