// Subtitle downloads as documents: plain, gzip and ZIP files written here (the ZIPs by the test
// writer, which can lie), the rules of names, languages and formats, and the text decoders.

#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unicode/utf8.h>
#include <zlib.h>

#include "zandrel/remote_sources/online_subtitles/archive.h"
#include "zip_writer/zip_writer.h"

namespace zandrel::remote {
namespace {

using testing_support::ZipEnd;
using testing_support::ZipMember;
using E = SubtitleDecodeError;

const std::string kSrt = "1\r\n00:00:01,000 --> 00:00:04,500\r\nHello\r\n";
const std::string kVtt = "WEBVTT\n\n00:01.000 --> 00:04.500\nHello\n";
const std::string kAss = "[Script Info]\nTitle: x\n";

testing_support::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string gzip(std::string_view text) { return testing_support::gzip_bytes(text, 6); }

std::string zip(const std::vector<ZipMember>& members, const ZipEnd& end = {}) {
  const auto b = testing_support::makeZip(members, end);
  return {b.begin(), b.end()};
}

ZipMember member(std::string name, std::string_view data, bool deflate = true) {
  ZipMember m;
  m.name = std::move(name);
  m.data = bytes_of(data);
  m.deflate = deflate;
  return m;
}

// A SubRip text of exactly `size` bytes.
std::string srt_of_size(size_t size) {
  std::string s = kSrt;
  s.resize(size, 'a');
  return s;
}

std::vector<ZipMember> numbered_members(int count) {
  std::vector<ZipMember> members;
  for (int i = 0; i < count; ++i) members.push_back(member("s" + std::to_string(i) + ".srt", kSrt));
  return members;
}

// The same with a broken first member: a limit that refuses before any member is read gives
// its own error, not Archive.
std::vector<ZipMember> numbered_members_one_broken(int count) {
  auto members = numbered_members(count);
  members.front().crcXor = 1;
  return members;
}

// A folder entry: its name ends in a separator, and it holds nothing.
ZipMember folder(std::string name) {
  auto m = member(std::move(name), "", false);
  m.unixMode = 040755;
  return m;
}

// One SubRip member beside a note whose declared size (never read: it is no subtitle) brings the
// declared sizes of the archive to `total`.
std::string zip_declaring(uint64_t total) {
  auto note = member("note.bin", "x", false);
  note.declaredSize = total - kSrt.size();
  return zip({member("c.srt", kSrt), note});
}

std::string utf16(std::string_view mark, std::string_view ascii, bool big_endian) {
  std::string s(mark);
  for (const char c : ascii) s += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return s;
}

struct Doc {
  std::string name, format;
  std::string contains;  // a piece of the decoded text ("" = not looked at)
};

struct Row {
  const char* what;
  std::string name;
  std::function<std::string()> bytes;
  std::optional<std::string> preference;
  std::variant<E, std::vector<Doc>> expect;
};

TEST(SubtitleArchive, DownloadsBecomeTheirDocumentsOrOneError) {
  const std::string gbk_srt = kSrt + "\xC4\xE3\xBA\xC3\r\n";  // 你好 in GBK
  const std::vector<Row> rows = {
      {"plain SubRip under an archive's name", "Movie.zip", [] { return kSrt; }, std::nullopt,
       std::vector<Doc>{{"Movie.zip.srt", "srt", "Hello"}}},
      {"gzip loses its .gz", "Movie.chs.srt.GZ", [] { return gzip(kSrt); }, std::nullopt,
       std::vector<Doc>{{"Movie.chs.srt", "srt", "Hello"}}},
      {"gzip without a subtitle name", "subs.gz", [] { return gzip(kSrt); }, std::nullopt,
       std::vector<Doc>{{"subtitle.srt", "srt", ""}}},
      {"gzip named .gzip", "subs.gzip", [] { return gzip(kSrt); }, std::nullopt,
       std::vector<Doc>{{"subtitle.srt", "srt", ""}}},
      {"gzip under another two-letter extension keeps it", "Movie.srt.xz", [] { return gzip(kSrt); }, std::nullopt,
       std::vector<Doc>{{"subtitle.srt", "srt", "Hello"}}},
      {"a plain download's name loses its folders", "subs/en/Movie.srt", [] { return kSrt; }, std::nullopt,
       std::vector<Doc>{{"Movie.srt", "srt", "Hello"}}},
      {"a gzip download's name loses its folders", "subs\\Movie.srt.gz", [] { return gzip(kSrt); }, std::nullopt,
       std::vector<Doc>{{"Movie.srt", "srt", "Hello"}}},
      {"plain text that begins with PK is no ZIP", "a.srt", [] { return "PK\x05\x06\n" + kSrt; }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", "Hello"}}},
      {"two gzip members: the first only", "a.srt.gz",
       [] { return gzip(kSrt) + gzip("2\n00:00:05,000 --> 00:00:06,000\nSecond\n"); }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", "Hello"}}},
      {"gzip of exactly 32 MiB", "big.srt.gz", [] { return gzip(srt_of_size(33'554'432)); }, std::nullopt,
       std::vector<Doc>{{"big.srt", "srt", ""}}},
      {"gzip of 32 MiB + 1", "big.srt.gz", [] { return gzip(srt_of_size(33'554'433)); }, std::nullopt, E::SizeLimit},
      {"gzip of nothing", "a.srt.gz", [] { return gzip(""); }, std::nullopt, E::SizeLimit},
      {"gzip cut short", "a.srt.gz", [] { return gzip(kSrt + kSrt).substr(0, 20); }, std::nullopt, E::Archive},
      {"gzip with a damaged header", "a.srt.gz", [] { return std::string("\x1F\x8B\x09\x00garbage", 11); },
       std::nullopt, E::Archive},
      {"gzip with a flipped CRC", "a.srt.gz",
       [] {
         std::string g = gzip(kSrt);
         g[g.size() - 8] = static_cast<char>(g[g.size() - 8] ^ 0x01);
         return g;
       },
       std::nullopt, E::Archive},
      {"128 entries", "x.zip", [] { return zip(numbered_members(128)); }, std::nullopt,
       std::vector<Doc>(128, Doc{"", "srt", ""})},
      {"129 entries, before any is read", "x.zip", [] { return zip(numbered_members_one_broken(129)); }, std::nullopt,
       E::SizeLimit},
      {"200 entries", "x.zip", [] { return zip(numbered_members(200)); }, std::nullopt, E::SizeLimit},
      {"128 entries, one broken", "x.zip", [] { return zip(numbered_members_one_broken(128)); }, std::nullopt,
       E::Archive},
      {"a stray byte after the comment", "x.zip",
       [] { return zip({member("a.srt", kSrt)}, {.comment = "note", .trailing = {0}}); }, std::nullopt, E::Archive},
      {"a comment ends the data", "x.zip", [] { return zip({member("a.srt", kSrt)}, {.comment = "note"}); },
       std::nullopt, std::vector<Doc>{{"a.srt", "srt", ""}}},
      {"a comment length that lies", "x.zip",
       [] { return zip({member("a.srt", kSrt)}, {.comment = "note", .commentLength = 3}); }, std::nullopt, E::Archive},
      {"an end record on another disk", "x.zip", [] { return zip({member("a.srt", kSrt)}, {.disk = 1}); }, std::nullopt,
       E::Archive},
      {"a directory on another disk", "x.zip", [] { return zip({member("a.srt", kSrt)}, {.directoryDisk = 1}); },
       std::nullopt, E::Archive},
      {"counts that disagree", "x.zip", [] { return zip(numbered_members(2), {.entriesHere = 1}); }, std::nullopt,
       E::Archive},
      {"a total the reader does not find", "x.zip",
       [] { return zip(numbered_members(2), {.entriesHere = 3, .entriesTotal = 3}); }, std::nullopt, E::Archive},
      {"a directory past the record", "x.zip", [] { return zip({member("a.srt", kSrt)}, {.directoryOffset = 0x7FFF}); },
       std::nullopt, E::Archive},
      {"no end record", "x.zip",
       [] {
         std::string z = zip({member("a.srt", kSrt)});
         return z.substr(0, z.size() - 22);
       },
       std::nullopt, E::Archive},
      {"a record cut short", "x.zip",
       [] {
         std::string z = zip({member("a.srt", kSrt)});
         return z.substr(0, z.size() - 2);
       },
       std::nullopt, E::Archive},
      {"chs first for zh-Hans", "x.zip",
       [] {
         return zip({member("eng/Movie.srt", kSrt + "english\n"), member("chs/Movie.srt", kSrt + "chinese\n"),
                     member("readme.txt", "read me")});
       },
       "zh-Hans", std::vector<Doc>{{"Movie.srt", "srt", "chinese"}, {"Movie.srt", "srt", "english"}}},
      {"archive order without a preference", "x.zip",
       [] {
         return zip({member("eng/Movie.srt", kSrt + "english\n"), member("chs/Movie.srt", kSrt + "chinese\n"),
                     member("readme.txt", "read me")});
       },
       std::nullopt, std::vector<Doc>{{"Movie.srt", "srt", "english"}, {"Movie.srt", "srt", "chinese"}}},
      {"eng first for en", "x.zip",
       [] {
         return zip({member("chs/Movie.srt", kSrt + "chinese\n"), member("eng/Movie.srt", kSrt + "english\n")});
       },
       "en", std::vector<Doc>{{"Movie.srt", "srt", "english"}, {"Movie.srt", "srt", "chinese"}}},
      {"a parent reference beside good members", "x.zip",
       [] {
         return zip({member("good.srt", kSrt), member("../evil.srt", kSrt)});
       },
       std::nullopt, E::Archive},
      {"a drive letter", "x.zip",
       [] {
         return zip({member("good.srt", kSrt), member("C:/x.srt", kSrt)});
       },
       std::nullopt, E::Archive},
      {"a symbolic link", "x.zip",
       [] {
         auto link = member("link.srt", "/etc/passwd", false);
         link.unixMode = 0120777;
         return zip({member("good.srt", kSrt), link});
       },
       std::nullopt, E::Archive},
      {"only a folder and a note", "x.zip",
       [] {
         auto folder = member("subs/", "", false);
         folder.unixMode = 040755;
         return zip({folder, member("movie.nfo", "info")});
       },
       std::nullopt, E::Unsupported},
      {"WebVTT inside a.srt", "x.zip", [] { return zip({member("a.srt", kVtt)}); }, std::nullopt, E::InvalidSubtitle},
      {"WebVTT inside a.srt beside a good SubRip", "x.zip",
       [] {
         return zip({member("good.srt", kSrt), member("a.srt", kVtt)});
       },
       std::nullopt, E::InvalidSubtitle},
      {"stored and deflated members", "x.zip",
       [] {
         return zip({member("a.srt", kSrt, false), member("b.vtt", kVtt, true), member("c.ass", kAss, true)});
       },
       std::nullopt, std::vector<Doc>{{"a.srt", "srt", ""}, {"b.vtt", "vtt", ""}, {"c.ass", "ass", ""}}},
      {"deflated longer than declared", "x.zip",
       [] {
         auto m = member("a.srt", srt_of_size(101), true);
         m.declaredSize = 100;
         return zip({m});
       },
       std::nullopt, E::SizeLimit},
      {"stored longer than declared", "x.zip",
       [] {
         auto m = member("a.srt", srt_of_size(101), false);
         m.declaredSize = 100;
         return zip({m});
       },
       std::nullopt, E::SizeLimit},
      {"deflated shorter than declared", "x.zip",
       [] {
         auto m = member("a.srt", srt_of_size(99), true);
         m.declaredSize = 100;
         return zip({m});
       },
       std::nullopt, E::Archive},
      {"declared sizes above 32 MiB in sum, not a subtitle among them", "x.zip",
       [] {
         auto a = member("a.bin", "x", false);
         auto b = member("b.bin", "y", false);
         a.declaredSize = b.declaredSize = 16'777'217;
         auto broken = member("c.srt", kSrt);
         broken.crcXor = 1;
         return zip({broken, a, b});
       },
       std::nullopt, E::SizeLimit},
      {"decoded texts above 32 MiB together", "x.zip",
       [] {
         // windows-1252's 0x80 is the euro sign, three bytes in UTF-8: 6 MiB become 18 MiB.
         const std::string euros = kSrt + std::string(6 << 20, '\x80');
         return zip({member("a.srt", euros, false), member("b.srt", euros, false)});
       },
       std::nullopt, E::SizeLimit},
      {"a decoded text above 32 MiB", "a.srt", [] { return kSrt + std::string(12 << 20, '\x80'); }, std::nullopt,
       E::SizeLimit},
      {"a flipped CRC", "x.zip",
       [] {
         auto m = member("a.srt", kSrt, true);
         m.crcXor = 0x00010000;
         return zip({m});
       },
       std::nullopt, E::Archive},
      {"a damaged deflate stream", "x.zip",
       [] {
         auto m = member("a.srt", kSrt, false);
         m.method = 8;
         return zip({m});
       },
       std::nullopt, E::Archive},
      {"a compression method the reader lacks", "x.zip",
       [] {
         auto m = member("a.srt", kSrt, false);
         m.method = 99;
         return zip({m});
       },
       std::nullopt, E::Archive},
      {"a colon in a plain download's name", "Show: The Movie.srt", [] { return kSrt; }, std::nullopt, E::Archive},
      {"ASS after a mark and blank lines", "movie.ass", [] { return "\xEF\xBB\xBF\r\n\n  " + kAss; }, std::nullopt,
       std::vector<Doc>{{"movie.ass", "ass", "[Script Info]"}}},
      {"the same text keeps ssa", "movie.ssa", [] { return "\xEF\xBB\xBF\r\n\n  " + kAss; }, std::nullopt,
       std::vector<Doc>{{"movie.ssa", "ssa", ""}}},
      {"the same text named srt", "movie.srt", [] { return "\xEF\xBB\xBF\r\n\n  " + kAss; }, std::nullopt,
       E::InvalidSubtitle},
      {"the same text without an extension", "movie", [] { return "\xEF\xBB\xBF\r\n\n  " + kAss; }, std::nullopt,
       std::vector<Doc>{{"movie.ass", "ass", ""}}},
      {"UTF-16LE with its mark", "a.srt",
       [] {
         std::string s = "\xFF\xFE";
         for (char c : kSrt) s += std::string{c, '\0'};
         return s;
       },
       std::nullopt, std::vector<Doc>{{"a.srt", "srt", "00:00:01,000 --> 00:00:04,500"}}},
      {"UTF-16LE without its mark", "a.srt",
       [] {
         std::string s;
         for (char c : kSrt) s += std::string{c, '\0'};
         return s;
       },
       std::nullopt, E::InvalidSubtitle},
      {"GBK for a zh preference", "a.srt", [gbk_srt] { return gbk_srt; }, "zh-CN",
       std::vector<Doc>{{"a.srt", "srt", "\xE4\xBD\xA0\xE5\xA5\xBD"}}},
      {"GBK for an en preference: windows-1252", "a.srt", [gbk_srt] { return gbk_srt; }, "en",
       std::vector<Doc>{{"a.srt", "srt", "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83"}}},
      {"GBK without a preference: windows-1252", "a.srt", [gbk_srt] { return gbk_srt; }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", "\xC3\x84\xC3\xA3"}}},
      {"ZH-CN is not a zh preference", "a.srt", [gbk_srt] { return gbk_srt; }, "ZH-CN",
       std::vector<Doc>{{"a.srt", "srt", "\xC3\x84\xC3\xA3"}}},
      {"UTF-8 under a zh preference stays UTF-8", "a.srt", [] { return kSrt + "\xE4\xBD\xA0\xE5\xA5\xBD\n"; },
       "zh-Hans", std::vector<Doc>{{"a.srt", "srt", "\xE4\xBD\xA0\xE5\xA5\xBD"}}},
      {"broken GB18030 for zh", "a.srt", [] { return kSrt + "\xC4\r\n"; }, "zh", E::InvalidSubtitle},
      {"lower-case webvtt named vtt", "a.vtt", [] { return "webvtt\n\n00:00:01.000 --> 00:00:02.000\nx\n"; },
       std::nullopt, E::InvalidSubtitle},
      {"lower-case webvtt without a name goes on to SubRip", "a",
       [] { return std::string("webvtt\n\n00:00:01.000 --> 00:00:02.000\nx\n"); }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", ""}}},
      {"a timing line with a position", "notes", [] { return std::string("00:00:01,000 --> 00:00:04,500 X1:40"); },
       std::nullopt, std::vector<Doc>{{"notes.srt", "srt", ""}}},
      {"one colon a side is no timing", "notes", [] { return std::string("00:01.000 --> 00:04.500\nx\n"); },
       std::nullopt, E::Unsupported},
      {"an HTML error page named srt", "a.srt", [] { return std::string("\n <!DOCTYPE html><html>404</html>"); },
       std::nullopt, E::InvalidSubtitle},
      {"two UTF-8 marks", "a.srt", [] { return "\xEF\xBB\xBF\xEF\xBB\xBF" + kSrt; }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", ""}}},
      {"a UTF-8 mark behind a UTF-16 mark selects UTF-8", "a.srt", [] { return "\xFF\xFE\xEF\xBB\xBF" + kSrt; },
       std::nullopt, std::vector<Doc>{{"a.srt", "srt", "Hello"}}},
      {"declared sizes of exactly 32 MiB in sum", "x.zip", [] { return zip_declaring(33'554'432); }, std::nullopt,
       std::vector<Doc>{{"c.srt", "srt", "Hello"}}},
      {"declared sizes of 32 MiB + 1 in sum", "x.zip", [] { return zip_declaring(33'554'433); }, std::nullopt,
       E::SizeLimit},
      {"a comment of the longest length", "x.zip",
       [] { return zip({member("a.srt", kSrt)}, {.comment = std::string(65'535, 'c')}); }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", ""}}},
      {"an end signature inside the comment is the one taken", "x.zip",
       [] { return zip({member("a.srt", kSrt)}, {.comment = std::string("PK\x05\x06", 4) + std::string(40, 'c')}); },
       std::nullopt, E::Archive},
      {"folders named like subtitles are skipped", "x.zip",
       [] { return zip({folder("a.srt/"), folder("b.srt\\"), folder("c.vtt//"), member("d.srt", kSrt)}); },
       std::nullopt, std::vector<Doc>{{"d.srt", "srt", ""}}},
      {"only folders named like subtitles", "x.zip", [] { return zip({folder("a.srt/"), folder("b.srt\\")}); },
       std::nullopt, E::Unsupported},
      {"members in backslash folders", "x.zip",
       [] {
         return zip({member("subs\\eng\\Movie.srt", kSrt + "english\n"),
                     member("subs\\chs\\Movie.srt", kSrt + "chinese\n")});
       },
       "zh-Hans", std::vector<Doc>{{"Movie.srt", "srt", "chinese"}, {"Movie.srt", "srt", "english"}}},
      {"UTF-16BE with its mark", "a.srt", [] { return utf16("\xFE\xFF", kSrt, true); }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", "00:00:01,000 --> 00:00:04,500"}}},
      {"UTF-16BE with its mark, zero bytes and all, in a ZIP", "x.zip",
       [] { return zip({member("a.srt", utf16("\xFE\xFF", kSrt, true))}); }, std::nullopt,
       std::vector<Doc>{{"a.srt", "srt", "Hello"}}},
      {"a zero byte in UTF-8 SubRip", "a.srt", [] { return kSrt + std::string("x\0y\n", 4); }, std::nullopt,
       E::InvalidSubtitle},
      {"a zero byte behind a UTF-8 mark", "a.srt", [] { return "\xEF\xBB\xBF" + kSrt + std::string(1, '\0'); },
       std::nullopt, E::InvalidSubtitle},
      {"a page that holds a timing line, named srt", "a.srt", [] { return "<p>\n" + kSrt + "</p>\n"; }, std::nullopt,
       E::InvalidSubtitle},
      {"a page behind a mark and white space, without an extension", "page",
       [] { return "\xEF\xBB\xBF \r\n\xE3\x80\x80<p>\n" + kSrt; }, std::nullopt, E::InvalidSubtitle},
      {"WebVTT with hour timings, without an extension", "notes",
       [] { return std::string("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n"); }, std::nullopt,
       std::vector<Doc>{{"notes.vtt", "vtt", ""}}},
      {"ASS holding a timing line, without an extension: SubRip is tried first", "notes",
       [] { return kAss + "00:00:01,000 --> 00:00:02,000\n"; }, std::nullopt,
       std::vector<Doc>{{"notes.srt", "srt", ""}}},
      {"three colons a side is no timing", "notes",
       [] { return std::string("00:00:00:01,000 --> 00:00:00:04,500\nx\n"); }, std::nullopt, E::Unsupported},
      {"a timing line's sides trimmed of white space, CRLF and all", "notes",
       [] { return std::string("x\r\n \t00:00:01,000\t-->  00:00:04,500\r\n"); }, std::nullopt,
       std::vector<Doc>{{"notes.srt", "srt", ""}}},
      {"a lone mark", "a.srt", [] { return std::string("\xEF\xBB\xBF"); }, std::nullopt, E::SizeLimit},
      {"nothing at all", "a.srt", [] { return std::string(); }, std::nullopt, E::SizeLimit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<std::string_view> preference;
    if (row.preference) preference = *row.preference;
    const auto got = extract_subtitle_archive(row.name, row.bytes(), preference);
    if (const auto* error = std::get_if<E>(&row.expect)) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(to_string(got.error()), to_string(*error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << to_string(got.error());
    const auto& want = std::get<std::vector<Doc>>(row.expect);
    ASSERT_EQ(got.value().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& doc = got.value()[i];
      if (!want[i].name.empty()) {
        EXPECT_EQ(doc.name, want[i].name) << i;
      }
      EXPECT_EQ(doc.format, want[i].format) << i;
      EXPECT_NE(doc.bytes.find(want[i].contains), std::string::npos) << i;
      EXPECT_NE(doc.bytes.substr(0, 3), "\xEF\xBB\xBF");
    }
  }
}

// The download's marks are removed by the decoding; a U+FEFF still leading the text is not
// content for the checks, but stays in the document.
TEST(SubtitleArchive, LeadingMarksLeftByTheDecodingAreSkippedByTheChecks) {
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::string_view> preference;
  } rows[] = {
      {"three UTF-8 marks", mark + mark + mark + kAss, std::nullopt},
      {"U+FEFF in GB18030's four bytes", "\x84\x31\x95\x33" + kAss + "\xC4\xE3\n", "zh-Hans"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = normalize_subtitle_document("movie.ass", row.bytes, row.preference);
    ASSERT_TRUE(got.ok()) << to_string(got.error());
    EXPECT_EQ(got.value().format, "ass");
    EXPECT_EQ(got.value().bytes.substr(0, 3 + kAss.size()), mark + kAss);
  }
}

TEST(SubtitleArchive, AFormatAddedToALongNameKeepsItWithinTheLimit) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    const char* what;
    std::string name;
    std::string expected;
  } rows[] = {
      {"1,019 bytes: room for .srt", std::string(1019, 'n'), std::string(1019, 'n') + ".srt"},
      {"1,024 bytes: cut to 1,020", std::string(1024, 'n'), std::string(1020, 'n') + ".srt"},
      {"a two-byte letter across the cut", std::string(1019, 'n') + e_acute + "xyz", std::string(1019, 'n') + ".srt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = normalize_subtitle_document(row.name, kSrt, std::nullopt);
    ASSERT_TRUE(got.ok()) << to_string(got.error());
    EXPECT_EQ(got.value().name, row.expected);
    EXPECT_LE(got.value().name.size(), kSubtitleNameMaxBytes);
  }
}

TEST(SubtitleArchive, FirstGzipMemberIsTheWholeText) {
  const auto got = extract_subtitle_archive("a.srt.gz", gzip(kSrt) + gzip("tail") + "junk", std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().at(0).bytes, kSrt);
}

TEST(SubtitleArchive, ZipMembersKeepArchiveOrderWithinEachLanguageGroup) {
  const auto got =
      extract_subtitle_archive("x.zip",
                               zip({member("1.en.srt", kSrt + "one\n"), member("2.chs.srt", kSrt + "two\n"),
                                    member("3.srt", kSrt + "three\n"), member("4.zh.srt", kSrt + "four\n")}),
                               "zh-Hant");
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (const auto& d : got.value()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"2.chs.srt", "4.zh.srt", "1.en.srt", "3.srt"}));
}

TEST(SubtitleArchive, NamesAndLanguagesFollowTheirRules) {
  struct LanguageRow {
    const char* path;
    std::optional<std::string_view> preference;
    bool preferred;
  };
  const LanguageRow languages[] = {
      {"Show.S01E02.chs.srt", "zh-Hans", true},
      {"ZH/Show.srt", "zh-Hans", true},
      {"Show.CHS.srt", "zh-Hans", false},
      {"Show.en.srt", "zh-Hans", false},
      {"Show.ENG.srt", "en", false},
      {"Show.eng.srt", "en-US", true},
      {"中文 zh/a.srt", "zh", true},
      {"中文zh/a.srt", "zh", false},
      {"Show.chs.srt", std::nullopt, false},
      {"fr_CA.srt", "FR-ca", true},
      {"Show.chi.srt", "zh-TW", true},
      {"Show.cht.srt", "zh", true},
      {"Show.chs.srt", "zh_TW", false},
      {"Show.chs.srt", "ZH-Hans", false},
      {"Show.ZH.srt", "ZH-Hans", true},
  };
  for (const auto& row : languages)
    EXPECT_EQ(member_matches_language(row.path, row.preference), row.preferred) << row.path;

  const std::pair<const char*, std::optional<std::string_view>> extensions[] = {{"Movie.SRT", "srt"},
                                                                                {".srt", "srt"},
                                                                                {"movie.sub", std::nullopt},
                                                                                {"movie.srt.txt", std::nullopt},
                                                                                {"movie.", std::nullopt},
                                                                                {"movie", std::nullopt},
                                                                                {"a.VtT", "vtt"},
                                                                                {"a.ssa", "ssa"}};
  for (const auto& [name, ext] : extensions) EXPECT_EQ(subtitle_extension(name), ext) << name;

  const std::pair<std::string, bool> names[] = {{"a/b.srt", true},
                                                {"/a.srt", false},
                                                {"a//b.srt", false},
                                                {"a\\..\\b.srt", false},
                                                {"./a.srt", false},
                                                {"C:x.srt", false},
                                                {std::string(1024, 'a'), true},
                                                {std::string(1025, 'a'), false},
                                                {"", false},
                                                {"a\x7F.srt", false},
                                                {"a\xC2\x85.srt", false},
                                                {"a\xC2\x9F.srt", false},
                                                {"a\xC2\xA0.srt", true},
                                                {"a\x1F.srt", false},
                                                {" a .srt", true},
                                                {"a\tb.srt", false},
                                                {"字幕.srt", true},
                                                {"bad\xFF.srt", false}};
  for (const auto& [name, safe] : names) EXPECT_EQ(is_safe_member_name(name), safe) << name;
}

// WHATWG's windows-1252 row 0x80 to 0x9F, the bytes ICU's table leaves without a character
// included.
TEST(SubtitleTextDecoding, Windows1252IsWhatwgsTable) {
  const char32_t whatwg[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                               0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                               0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const auto got = decode_text_without_bom(std::string_view(&byte, 1), TextEncoding::Windows1252);
    EXPECT_FALSE(got.malformed);
    const char32_t want = (b >= 0x80 && b < 0xA0) ? whatwg[b - 0x80] : static_cast<char32_t>(b);
    std::u32string decoded;
    const auto n = static_cast<int32_t>(got.utf8.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(got.utf8.data()), i, n, c);
      decoded += static_cast<char32_t>(c);
    }
    EXPECT_EQ(decoded, std::u32string(1, want)) << "byte " << b;
  }
}

TEST(SubtitleTextDecoding, DecodersAndTheirSplices) {
  struct Row {
    const char* what;
    std::string bytes;
    TextEncoding fallback;
    std::string utf8;
    bool malformed;
  };
  const Row rows[] = {
      {"GB18030 lone 0x80 is the euro sign",
       "a\x80"
       "b\x80",
       TextEncoding::Gb18030,
       "a\xE2\x82\xAC"
       "b\xE2\x82\xAC",
       false},
      {"GB18030 A3 A0 is the ideographic space", "\xA3\xA0", TextEncoding::Gb18030, "\xE3\x80\x80", false},
      {"GB18030 two bytes", "\xC4\xE3\xBA\xC3", TextEncoding::Gb18030, "\xE4\xBD\xA0\xE5\xA5\xBD", false},
      {"GB18030 four bytes", "\x81\x30\x81\x30", TextEncoding::Gb18030, "\xC2\x80", false},
      {"GB18030 four bytes beyond the BMP", "\x90\x30\x81\x30", TextEncoding::Gb18030, "\xF0\x90\x80\x80", false},
      {"GB18030 0xFF", "a\xFF", TextEncoding::Gb18030, "a\xEF\xBF\xBD", true},
      {"GB18030 a lead byte at the end", "a\xC4", TextEncoding::Gb18030, "a\xEF\xBF\xBD", true},
      {"one UTF-8 mark removed, a second one kept", "\xEF\xBB\xBF\xEF\xBB\xBFx", TextEncoding::Windows1252,
       "\xEF\xBB\xBFx", false},
      {"UTF-8 overlong", "\xC0\xAF", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"UTF-8 surrogate", "\xED\xA0\x80", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"UTF-16BE mark", std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00", 8), TextEncoding::Utf8, "A\xF0\x9F\x98\x80",
       false},
      {"UTF-16LE lone surrogate", std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), TextEncoding::Utf8,
       "\xEF\xBF\xBD"
       "A",
       true},
      {"UTF-16LE odd length", std::string("\xFF\xFE\x41\x00\x42", 5), TextEncoding::Utf8, "A\xEF\xBF\xBD", true},
  };
  for (const auto& row : rows) {
    const auto got = decode_text(row.bytes, row.fallback);
    EXPECT_EQ(got.utf8, row.utf8) << row.what;
    EXPECT_EQ(got.malformed, row.malformed) << row.what;
  }
}

// A GB18030 text long enough to cross the decoder's chunks, with splices and four-byte
// characters on every line, against the same text built from its pieces.
TEST(SubtitleTextDecoding, Gb18030AcrossChunks) {
  std::string gb, utf8;
  for (int i = 0; i < 20'000; ++i) {
    gb += "\xC4\xE3\x80\xA3\xA0\x90\x30\x81\x30\n";
    utf8 += "\xE4\xBD\xA0\xE2\x82\xAC\xE3\x80\x80\xF0\x90\x80\x80\n";
  }
  const auto got = decode_text_without_bom(gb, TextEncoding::Gb18030);
  EXPECT_FALSE(got.malformed);
  EXPECT_EQ(got.utf8, utf8);
}

// No state is shared between calls: many at once give what one gives.
TEST(SubtitleArchive, CallsRunAtOnce) {
  const std::string archive = zip({member("chs/a.srt", kSrt + "\xC4\xE3\n"), member("en/b.srt", kSrt)});
  const auto alone = extract_subtitle_archive("x.zip", archive, "zh");
  ASSERT_TRUE(alone.ok());
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto got = extract_subtitle_archive("x.zip", archive, "zh");
        same[static_cast<size_t>(t)] += got.ok() && got.value() == alone.value();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace zandrel::remote
