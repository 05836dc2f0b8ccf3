#pragma once
// A downloaded subtitle file — plain text, gzip or a ZIP archive — turned into subtitle
// documents: checked UTF-8 text under a safe base name with its format, the preferred language's
// archive members first. Pure computation over bytes in memory: nothing touches the disk or the
// network, no state is kept, and any number of calls may run at once. A call may inflate up to
// 32 MiB, so it belongs on a blocking worker, never on an I/O thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zandrel/remote_sources/error.h"

namespace zandrel::remote {

// The failures of decoding a download; the subtitle service reports each as its kind of the
// same name. They carry no detail.
enum class SubtitleDecodeError : uint8_t {
  Unsupported,      // no subtitle in the archive, or content of no known format
  Archive,          // a damaged gzip or ZIP, or an unsafe name
  SizeLimit,        // a count or size over its limit, an empty document
  InvalidSubtitle,  // malformed text, a page, content that contradicts its extension
};

std::string_view to_string(SubtitleDecodeError e);

// One document handed to the host (as a SubtitleDownloadDocument).
struct SubtitleDocument {
  std::string name;    // a safe base name ending in a subtitle extension
  std::string format;  // "srt", "vtt", "ass" or "ssa"
  std::string bytes;   // the whole text in UTF-8, without the download's byte-order mark
  bool operator==(const SubtitleDocument&) const = default;
};

// A value or the decoding failure that ended the call.
template <class T>
using DecodeOutcome = Outcome<T, SubtitleDecodeError>;

// Fixed limits of one call.
inline constexpr size_t kSubtitleDocumentMaxBytes = 33'554'432;  // before and after decoding
inline constexpr size_t kSubtitleInflateMaxBytes = 33'554'432;   // gzip output; one byte more fails
inline constexpr size_t kZipEndSearchWindow = 65'557;            // 22-byte record + 65,535-byte comment
inline constexpr size_t kZipMaxEntries = 128;
inline constexpr uint64_t kZipMaxDeclaredBytes = 33'554'432;  // declared sizes of all entries
inline constexpr size_t kZipMaxDocumentBytes = 33'554'432;    // decoded texts of all documents
inline constexpr size_t kSubtitleNameMaxBytes = 1'024;
inline constexpr size_t kSubtitleHeadChars = 512;

// The download as documents, the most wanted first: one for a plain or gzip file, every
// subtitle member of a ZIP (members whose path names `preference`'s language first, each group
// in archive order). Dispatch is by content, never by `name`; `name` names a plain or gzip
// download (a ZIP's members name themselves). `preference` is a language tag such as "zh-Hans".
DecodeOutcome<std::vector<SubtitleDocument>> extract_subtitle_archive(std::string_view name, std::string_view bytes,
                                                                      std::optional<std::string_view> preference);

// One subtitle file's bytes as a document: the text decoded (byte-order mark, else UTF-8, else
// GB18030 for a "zh..." preference and windows-1252 otherwise) and its format checked against
// the extension of `name` (or found, without one).
DecodeOutcome<SubtitleDocument> normalize_subtitle_document(std::string_view name, std::string_view bytes,
                                                            std::optional<std::string_view> preference);

// "srt", "ass", "ssa" or "vtt" from the text after the last '.', ASCII case ignored; none for
// any other extension or none at all.
std::optional<std::string_view> subtitle_extension(std::string_view name);

// 1 to 1,024 bytes, no C0/C1 control or ':', and every piece between '/' and '\' neither empty,
// "." nor "..".
bool is_safe_member_name(std::string_view name);

// The text after the last '/' or '\'.
std::string_view member_base_name(std::string_view name);

// Whether a member's path names the preference's language: a word (a run of letters and
// digits) equal to the primary subtag, ASCII case ignored, or "chi"/"chs"/"cht" for "zh" and
// "eng" for "en", as written.
bool member_matches_language(std::string_view path, std::optional<std::string_view> preference);

// The encodings a download is read in, decoded as the WHATWG Encoding Standard decodes them.
enum class TextEncoding : uint8_t { Utf8, Utf16Le, Utf16Be, Gb18030, Windows1252 };

struct DecodedText {
  std::string utf8;        // always valid UTF-8
  bool malformed = false;  // the decoder substituted U+FFFD at least once
};

// Whether `bytes` are UTF-8 as WHATWG's decoder reads it (no surrogates, overlongs or values
// past U+10FFFF).
bool is_utf8_text(std::string_view bytes);

// The WHATWG "decode": a byte-order mark picks its encoding and is removed, else `fallback`.
DecodedText decode_text(std::string_view bytes, TextEncoding fallback);
// The same without looking for a mark.
DecodedText decode_text_without_bom(std::string_view bytes, TextEncoding encoding);

}  // namespace zandrel::remote
