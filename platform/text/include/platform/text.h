#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text rules shared by every module, the media library and the engine included: plain C++.
namespace text {

// ---- UTF-8 ----
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
// Every reader of text that arrives from outside (channels, host programs, archives) uses it.

// The one decoder: the code point of the sequence that starts at `p` (`n` bytes left) and its
// length in bytes, or 0 when no strict sequence starts there.
std::size_t decodeUtf8Sequence(const unsigned char* p, std::size_t n, char32_t& codePoint);
// Every code point, or nothing when the bytes are not strict UTF-8.
std::optional<std::u32string> decodeUtf8(std::string_view bytes);
bool isValidUtf8(const unsigned char* p, std::size_t n);
bool isValidUtf8(std::string_view s);
// How many bytes from the start are strict UTF-8: where the first ill-formed sequence starts.
std::size_t validUtf8Prefix(const unsigned char* p, std::size_t n);
std::size_t validUtf8Prefix(std::string_view s);
// The bytes as text: valid sequences kept, each ill-formed one replaced by one U+FFFD. An
// ill-formed sequence is a lead with as many continuation bytes as could still have begun a
// valid sequence (the maximal subpart), or any other single byte, as the Unicode Standard
// recommends and browsers do: E2 82 41 gives U+FFFD "A", C0 AF gives two U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// ---- ASCII ----

// 'A'-'Z' as 'a'-'z'; every other byte, UTF-8 included, as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view s);

// A tab or a byte from ' ' to '~': no control character and nothing outside ASCII.
constexpr bool isVisibleAsciiOrTab(char c) { return c == '\t' || (c >= ' ' && c <= '~'); }
bool isVisibleAsciiOrTab(std::string_view s);
// No control character but the tab; bytes from 0x80 on pass: what an HTTP field value may hold.
constexpr bool isFieldValueByte(char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != '\x7f'); }
bool isFieldValue(std::string_view s);

// ---- Hex digits and percent escapes ----

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
int hexDigitValue(char c);

struct PercentDecoding {
  // '+' stands for a blank (form data); otherwise it is itself.
  bool plusIsSpace = false;
  // A '%' without two hex digits after it stays as it is; otherwise the input is refused.
  bool keepInvalidEscapes = false;
};

// Replaces each "%XX" by its byte (any byte, NUL included); nothing when an escape is invalid
// and invalid ones are not kept.
std::optional<std::string> percentDecode(std::string_view in, PercentDecoding how = {});
// Every byte other than ASCII letters, digits and those in `keep` as "%XX" (upper-case hex).
std::string percentEncode(std::string_view in, std::string_view keep = "-._~");

// Appends `s` as a JSON string (RFC 8259): quotes, "\\", "\"" and the short escapes of control
// characters, other controls as \u00xx; everything else, UTF-8 included, as it is.
void appendJsonString(std::string& out, std::string_view s);
// Where the run from `at` of bytes a JSON string holds as they are ends: at a quote, a reverse
// solidus, a control character or, when `asciiOnly`, a byte from 0x80 on; `s.size()` when none.
// Many bytes at a time, as long texts are mostly such runs.
std::size_t jsonPlainRunEnd(std::string_view s, std::size_t at, bool asciiOnly);

}  // namespace text
