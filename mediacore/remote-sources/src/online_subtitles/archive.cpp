// Plain, gzip and ZIP downloads turned into checked subtitle documents. Every size is bounded
// before the bytes behind it are produced: the ZIP's record and declared sizes are checked
// before a member is inflated, each member is read to its declared size + 1, and gzip stops one
// byte past its cap. Member names are only ever text: nothing here touches the file system.

#include "zandrel/remote_sources/online_subtitles/archive.h"

#include <algorithm>
#include <array>
#include <memory>
#include <zip.h>
#include <zlib.h>

#include "zandrel/shared/unicode_text.h"

namespace zandrel::remote {

namespace archive_detail {

using Error = SubtitleDecodeError;

constexpr size_t kZipEndRecordBytes = 22;
constexpr size_t kGzipReadBuffer = 32'768;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One side of a SubRip timing: digits, ':', ',' and '.', with exactly two ':'.
bool is_timing_side(std::string_view side) {
  if (side.empty()) return false;
  int colons = 0;
  for (const char c : side) {
    if (c == ':') {
      ++colons;
    } else if (!((c >= '0' && c <= '9') || c == ',' || c == '.')) {
      return false;
    }
  }
  return colons == 2;
}

std::string_view skip_leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!unicode::is_white_space(unicode::next_char(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (unicode::is_white_space(unicode::next_char(s, next))) break;
    i = next;
  }
  return s.substr(0, i);
}

bool is_timing_line(std::string_view line) {
  const size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return false;
  return is_timing_side(unicode::trim(line.substr(0, arrow))) &&
         is_timing_side(first_word(skip_leading_space(line.substr(arrow + 3))));
}

// Stops at the first timing line. A '\r' before '\n' is white space at the line's end, which
// neither side of the arrow keeps, so it needs no removal here.
bool has_timing_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (line.find("-->") != std::string_view::npos && is_timing_line(line)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The first `chars` characters of `text`.
std::string_view head_chars(std::string_view text, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; n < chars && i < text.size(); ++n) unicode::next_char(text, i);
  return text.substr(0, i);
}

std::optional<std::string_view> detect_format(std::optional<std::string_view> extension, std::string_view working,
                                              std::string_view head) {
  const bool is_vtt = starts_with(working, "WEBVTT");
  const bool is_ass = starts_with(head, "[script info]");
  if (extension) {
    if (*extension == "ass" || *extension == "ssa") return is_ass ? extension : std::nullopt;
    if (*extension == "vtt") return is_vtt ? extension : std::nullopt;
    return has_timing_line(working) ? extension : std::nullopt;
  }
  if (is_vtt) return "vtt";
  if (has_timing_line(working)) return "srt";
  if (is_ass) return "ass";
  return std::nullopt;
}

DecodeOutcome<std::vector<SubtitleDocument>> one_document(DecodeOutcome<SubtitleDocument> doc) {
  if (!doc) return doc.error();
  std::vector<SubtitleDocument> out;
  out.push_back(std::move(doc).value());
  return out;
}

DecodeOutcome<std::vector<SubtitleDocument>> extract_gzip(std::string_view name, std::string_view bytes,
                                                          std::optional<std::string_view> preference) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return Error::Archive;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::string text;
  std::array<unsigned char, kGzipReadBuffer> buffer;
  size_t offered = 0;
  for (;;) {
    if (z.avail_in == 0 && offered < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - offered, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offered));
      z.avail_in = static_cast<uInt>(n);
      offered += n;
    }
    // Never more than one byte past the cap.
    const size_t room = kSubtitleInflateMaxBytes + 1 - text.size();
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(std::min(buffer.size(), room));
    const int ret = inflate(&z, Z_NO_FLUSH);
    text.append(reinterpret_cast<const char*>(buffer.data()), std::min(buffer.size(), room) - z.avail_out);
    if (text.size() > kSubtitleInflateMaxBytes) return Error::SizeLimit;
    if (ret == Z_STREAM_END) break;  // the first member only: what follows it is ignored
    if (ret == Z_BUF_ERROR && z.avail_in == 0 && offered == bytes.size()) return Error::Archive;  // cut short
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Error::Archive;
  }

  std::string_view doc_name = name;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && ascii_iequal(name.substr(dot + 1), "gz"))
    doc_name = name.substr(0, dot);
  if (!subtitle_extension(doc_name)) doc_name = "subtitle";
  return one_document(normalize_subtitle_document(doc_name, text, preference));
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Candidate {
  zip_uint64_t index = 0;
  uint64_t declared = 0;
  bool preferred = false;
  std::string base_name;
};

// The end-of-central-directory record, read by us before the ZIP reader sees the archive: it
// must be the last thing in the data, on disk 0, with consistent counts and a directory that
// lies before it. Gives the total entry count.
DecodeOutcome<size_t> check_end_record(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  const size_t window = std::min(size, kZipEndSearchWindow);
  if (window < 4) return Error::Archive;
  const size_t window_start = size - window;
  std::optional<size_t> at;
  for (size_t pos = size - 4 + 1; pos-- > window_start;) {
    if (data[pos] == 0x50 && data[pos + 1] == 0x4B && data[pos + 2] == 0x05 && data[pos + 3] == 0x06) {
      at = pos;
      break;
    }
  }
  if (!at || size - *at < kZipEndRecordBytes) return Error::Archive;
  const unsigned char* r = data + *at;
  const uint16_t disk = le16(r + 4), directory_disk = le16(r + 6);
  const uint16_t entries_here = le16(r + 8), entries = le16(r + 10);
  const uint32_t directory_size = le32(r + 12), directory_offset = le32(r + 16);
  const uint16_t comment = le16(r + 20);
  if (disk != 0 || directory_disk != 0 || entries_here != entries) return Error::Archive;
  if (static_cast<size_t>(comment) + kZipEndRecordBytes != size - *at) return Error::Archive;
  // A ZIP64 archive marks these 0xFFFFFFFF and keeps the real values elsewhere.
  if (directory_size != 0xFFFFFFFF && directory_offset != 0xFFFFFFFF &&
      static_cast<uint64_t>(directory_offset) + directory_size > *at)
    return Error::Archive;
  if (entries > kZipMaxEntries) return Error::SizeLimit;
  return static_cast<size_t>(entries);
}

// Reads at most `declared` + 1 bytes: one more than declared is enough to know it lied.
DecodeOutcome<std::string> read_member(zip_t* za, zip_uint64_t index, uint64_t declared) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) return Error::Archive;
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const zip_int64_t n = zip_fread(file.get(), out.data() + got, out.size() - got);
    if (n < 0) return Error::Archive;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > declared) return Error::SizeLimit;
  if (got < declared) return Error::Archive;
  out.resize(got);
  return out;
}

DecodeOutcome<std::vector<SubtitleDocument>> extract_zip(std::string_view bytes,
                                                         std::optional<std::string_view> preference) {
  auto entries = check_end_record(bytes);
  if (!entries) return entries.error();

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return Error::Archive;
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(source);
    return Error::Archive;
  }
  if (zip_get_num_entries(za.get(), 0) != static_cast<zip_int64_t>(entries.value())) return Error::Archive;

  std::vector<Candidate> candidates;
  uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < entries.value(); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        st.name == nullptr)
      return Error::Archive;
    const std::string_view raw = st.name;
    std::string_view trimmed = raw;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    if (!is_safe_member_name(trimmed)) return Error::Archive;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &system, &attributes) != 0) return Error::Archive;
    if (system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0xA000) == 0xA000) return Error::Archive;
    declared_total += st.size;
    if (declared_total > kZipMaxDeclaredBytes) return Error::SizeLimit;
    if (trimmed.size() != raw.size()) continue;  // a folder
    if (!subtitle_extension(trimmed)) continue;
    candidates.push_back(
        {i, st.size, member_matches_language(trimmed, preference), std::string(member_base_name(trimmed))});
  }
  if (candidates.empty()) return Error::Unsupported;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.preferred && !b.preferred; });

  std::vector<SubtitleDocument> documents;
  size_t decoded_total = 0;
  for (const auto& c : candidates) {
    auto member = read_member(za.get(), c.index, c.declared);
    if (!member) return member.error();
    auto doc = normalize_subtitle_document(c.base_name, member.value(), preference);
    if (!doc) return doc.error();
    decoded_total += doc.value().bytes.size();
    if (decoded_total > kZipMaxDocumentBytes) return Error::SizeLimit;
    documents.push_back(std::move(doc).value());
  }
  return documents;
}

}  // namespace archive_detail

std::string_view to_string(SubtitleDecodeError e) {
  switch (e) {
    case SubtitleDecodeError::Unsupported:
      return "Unsupported";
    case SubtitleDecodeError::Archive:
      return "Archive";
    case SubtitleDecodeError::SizeLimit:
      return "SizeLimit";
    case SubtitleDecodeError::InvalidSubtitle:
      return "InvalidSubtitle";
  }
  return "Archive";
}

std::optional<std::string_view> subtitle_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (const std::string_view known : {"srt", "ass", "ssa", "vtt"})
    if (archive_detail::ascii_iequal(ext, known)) return known;
  return std::nullopt;
}

bool is_safe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kSubtitleNameMaxBytes) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const auto n = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ':') return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string_view member_base_name(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool member_matches_language(std::string_view path, std::optional<std::string_view> preference) {
  if (!preference) return false;
  const std::string_view primary = preference->substr(0, preference->find('-'));
  if (primary.empty()) return false;
  size_t i = 0;
  while (i < path.size()) {
    size_t start = i, next = i;
    if (!unicode::is_alphanumeric(unicode::next_char(path, next))) {
      i = next;
      continue;
    }
    i = next;
    while (i < path.size()) {
      next = i;
      if (!unicode::is_alphanumeric(unicode::next_char(path, next))) break;
      i = next;
    }
    const std::string_view word = path.substr(start, i - start);
    if (archive_detail::ascii_iequal(word, primary)) return true;
    if (primary == "zh" && (word == "chi" || word == "chs" || word == "cht")) return true;
    if (primary == "en" && word == "eng") return true;
  }
  return false;
}

DecodeOutcome<SubtitleDocument> normalize_subtitle_document(std::string_view name, std::string_view bytes,
                                                            std::optional<std::string_view> preference) {
  using archive_detail::Error;
  if (!is_safe_member_name(name)) return Error::Archive;
  if (bytes.empty() || bytes.size() > kSubtitleDocumentMaxBytes) return Error::SizeLimit;

  DecodedText decoded;
  if (archive_detail::starts_with(bytes, "\xEF\xBB\xBF")) {
    decoded = decode_text(bytes.substr(3), TextEncoding::Utf8);
  } else if (archive_detail::starts_with(bytes, "\xFF\xFE")) {
    decoded = decode_text(bytes.substr(2), TextEncoding::Utf16Le);
  } else if (archive_detail::starts_with(bytes, "\xFE\xFF")) {
    decoded = decode_text(bytes.substr(2), TextEncoding::Utf16Be);
  } else {
    if (is_utf8_text(bytes)) {
      decoded.utf8 = std::string(bytes);
    } else {
      const bool chinese = preference && preference->substr(0, 2) == "zh";
      decoded = decode_text(bytes, chinese ? TextEncoding::Gb18030 : TextEncoding::Windows1252);
    }
  }
  if (decoded.malformed) return Error::InvalidSubtitle;
  // A byte-order mark and nothing else leaves a document without text.
  if (decoded.utf8.empty()) return Error::SizeLimit;
  if (bytes.find('\0') != std::string_view::npos && !archive_detail::starts_with(bytes, "\xFE\xFF") &&
      !archive_detail::starts_with(bytes, "\xFF\xFE"))
    return Error::InvalidSubtitle;

  std::string_view working = decoded.utf8;
  while (archive_detail::starts_with(working, "\xEF\xBB\xBF")) working.remove_prefix(3);
  working = archive_detail::skip_leading_space(working);
  if (!working.empty() && working.front() == '<') return Error::InvalidSubtitle;
  const std::string head = unicode::lower_each_char(archive_detail::head_chars(working, kSubtitleHeadChars));

  const auto extension = subtitle_extension(name);
  const auto format = archive_detail::detect_format(extension, working, head);
  if (!format) return extension ? Error::InvalidSubtitle : Error::Unsupported;
  if (decoded.utf8.size() > kSubtitleDocumentMaxBytes) return Error::SizeLimit;

  SubtitleDocument doc;
  std::string_view base = member_base_name(name);
  if (subtitle_extension(base)) {
    doc.name = std::string(base);
  } else {
    // The format joins the name, which must stay within the name limit: the base gives way, at a
    // character boundary.
    const size_t room = kSubtitleNameMaxBytes - 1 - format->size();
    if (base.size() > room) {
      size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
      base = base.substr(0, cut);
    }
    doc.name = std::string(base) + "." + std::string(*format);
  }
  doc.format = std::string(*format);
  doc.bytes = std::move(decoded.utf8);
  return doc;
}

DecodeOutcome<std::vector<SubtitleDocument>> extract_subtitle_archive(std::string_view name, std::string_view bytes,
                                                                      std::optional<std::string_view> preference) {
  if (bytes.size() >= 4 && archive_detail::starts_with(bytes, std::string_view("PK\x03\x04", 4)))
    return archive_detail::extract_zip(bytes, preference);
  if (bytes.size() >= 2 && archive_detail::starts_with(bytes, "\x1F\x8B"))
    return archive_detail::extract_gzip(name, bytes, preference);
  return archive_detail::one_document(normalize_subtitle_document(name, bytes, preference));
}

}  // namespace zandrel::remote
