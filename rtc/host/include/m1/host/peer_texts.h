#pragma once

// Readers and writers of the texts and records the viewer sends to the host. Everything here
// reads untrusted bytes: no allocation grows with the input beyond the stated limits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace m1::host {

// Standard Base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict: the length is a non-zero multiple of four, only the alphabet, "=" only in the last two
// places of the last group (a third-place "=" needs a fourth). Nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xCBF29CE484222325ULL);

// ---- clipboard ----
inline constexpr size_t kClipMaxBytes = 65536;
inline constexpr size_t kClipMaxPayload = 87384;  // Base64 of 65536 bytes
// The longest control text the engine's channel carries whole (m1::kMaxMessageSize): a clipboard
// text whose "clip\ttext\t" line is longer is over the limit and never sent.
inline constexpr size_t kClipMaxLine = 65536;

struct ClipText {
  uint64_t seq = 0;
  std::string text;  // strict UTF-8, 1..65536 bytes, no zero byte
};
// "clip\ttext\t" seq "\t" payload. The payload's length is checked before it is decoded.
std::optional<ClipText> parse_clip_text(std::string_view text);
// The decoded payload's rules: 1..65536 bytes, strict UTF-8, no zero byte.
bool clipboard_text_acceptable(std::string_view bytes);

// ---- display selection ----
struct DisplayAck {
  uint16_t token = 0;
  uint32_t sequence = 0;
};
std::optional<DisplayAck> parse_display_ack(std::string_view text);
struct DisplayRequest {
  bool sync = false;
  uint32_t id = 0;
};
// "display\tselect\t" id or "display\tselect_sync\t" id.
std::optional<DisplayRequest> parse_display_request(std::string_view text);

// Decimal digits only (at least one), fitting in `max`.
std::optional<uint64_t> parse_decimal(std::string_view digits, uint64_t max);

// ---- input records ----
inline constexpr uint16_t kInputMagic = 0x494E;

struct InputRecord {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t sequence = 0;
  uint16_t a = 0;
  uint16_t b = 0;
  std::array<uint8_t, 8> tail{};
  int16_t tail_i16(size_t index) const { return static_cast<int16_t>(tail[2 * index] | (tail[2 * index + 1] << 8)); }
};
// 12 or 20 bytes with the magic; 12 bytes exactly for kind 1 and kind 1 only for 12 bytes.
std::optional<InputRecord> parse_input_record(const uint8_t* bytes, size_t length);
std::array<uint8_t, 20> encode_input_record(const InputRecord& record);

// Newer means a positive signed 32-bit difference, so the counter may wrap.
inline bool sequence_newer(uint32_t candidate, uint32_t reference) {
  return static_cast<int32_t>(candidate - reference) > 0;
}

}  // namespace m1::host
