#include "m1/host/peer_texts.h"

#include <cstring>

#include "platform/text.h"

namespace m1::host {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[g + k];
      if (c == '=' && last && k >= 2) {
        v[k] = -2;
        continue;
      }
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (v[2] == -2 && v[3] != -2) return std::nullopt;
    const uint32_t bits = (v[0] << 18) | (v[1] << 12) | ((v[2] < 0 ? 0 : v[2]) << 6) | (v[3] < 0 ? 0 : v[3]);
    out += static_cast<char>(bits >> 16);
    if (v[2] >= 0) out += static_cast<char>((bits >> 8) & 0xff);
    if (v[3] >= 0) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x100000001B3ULL;
  return hash;
}

std::optional<uint64_t> parse_decimal(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool clipboard_text_acceptable(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kClipMaxBytes) return false;
  if (std::memchr(bytes.data(), 0, bytes.size())) return false;
  return text::isValidUtf8(bytes);
}

std::optional<ClipText> parse_clip_text(std::string_view text) {
  constexpr std::string_view kPrefix = "clip\ttext\t";
  if (!starts_with(text, kPrefix) || text.size() <= kPrefix.size()) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto seq = parse_decimal(rest.substr(0, tab), UINT64_MAX);
  if (!seq || *seq == 0) return std::nullopt;
  const std::string_view payload = rest.substr(tab + 1);
  if (payload.size() > kClipMaxPayload) return std::nullopt;
  auto decoded = base64_decode(payload);
  if (!decoded || !clipboard_text_acceptable(*decoded)) return std::nullopt;
  return ClipText{*seq, std::move(*decoded)};
}

std::optional<DisplayAck> parse_display_ack(std::string_view text) {
  constexpr std::string_view kPrefix = "display\tack\t";
  if (!starts_with(text, kPrefix) || text.size() <= kPrefix.size()) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto token = parse_decimal(rest.substr(0, tab), UINT32_MAX);
  if (!token || *token < 1 || *token > 65535) return std::nullopt;
  const auto sequence = parse_decimal(rest.substr(tab + 1), UINT32_MAX);
  if (!sequence) return std::nullopt;
  return DisplayAck{static_cast<uint16_t>(*token), static_cast<uint32_t>(*sequence)};
}

std::optional<DisplayRequest> parse_display_request(std::string_view text) {
  constexpr std::string_view kSync = "display\tselect_sync\t";
  constexpr std::string_view kPlain = "display\tselect\t";
  DisplayRequest request;
  std::string_view digits;
  if (text.size() >= 20 && starts_with(text, kSync)) {
    request.sync = true;
    digits = text.substr(kSync.size());
  } else if (text.size() >= 15 && starts_with(text, kPlain)) {
    digits = text.substr(kPlain.size());
  } else {
    return std::nullopt;
  }
  const auto id = parse_decimal(digits, UINT32_MAX);
  if (!id) return std::nullopt;
  request.id = static_cast<uint32_t>(*id);
  return request;
}

std::optional<InputRecord> parse_input_record(const uint8_t* bytes, size_t length) {
  if (!bytes || (length != 12 && length != 20)) return std::nullopt;
  if ((bytes[0] | (bytes[1] << 8)) != kInputMagic) return std::nullopt;
  InputRecord r;
  r.kind = bytes[2];
  if ((length == 12) != (r.kind == 1)) return std::nullopt;
  r.flags = bytes[3];
  r.sequence = static_cast<uint32_t>(bytes[4]) | (static_cast<uint32_t>(bytes[5]) << 8) |
               (static_cast<uint32_t>(bytes[6]) << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
  r.a = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
  r.b = static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
  if (length == 20) std::memcpy(r.tail.data(), bytes + 12, 8);
  return r;
}

std::array<uint8_t, 20> encode_input_record(const InputRecord& r) {
  std::array<uint8_t, 20> out{};
  out[0] = kInputMagic & 0xff;
  out[1] = kInputMagic >> 8;
  out[2] = r.kind;
  out[3] = r.flags;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(r.sequence >> (8 * i));
  out[8] = r.a & 0xff;
  out[9] = r.a >> 8;
  out[10] = r.b & 0xff;
  out[11] = r.b >> 8;
  std::memcpy(out.data() + 12, r.tail.data(), 8);
  return out;
}

}  // namespace m1::host
