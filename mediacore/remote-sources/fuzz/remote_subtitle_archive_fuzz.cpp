// Downloaded subtitle files on arbitrary bytes. The first byte picks the download's name and the
// language preference; the rest is the file. On success:
// - the list is not empty, and the documents of one download hold at most 32 MiB of text;
// - each document has a safe base name that ends in the extension of its format, and valid
//   UTF-8 text of 1 to 32 MiB;
// - a document without a leading mark or a zero byte reads back as itself.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the archive tests' shapes and exits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <zlib.h>

#include "fuzz_support.h"
#include "zandrel/remote_sources/online_subtitles/archive.h"
#include "zip_writer/zip_writer.h"

using velmora::fuzz::check;
namespace remote = zandrel::remote;

namespace {

constexpr std::string_view kNames[] = {"a.srt", "a.ass", "a.vtt", "notes", "Movie.chs.srt.gz", "x.zip"};
constexpr const char* kPreferences[] = {nullptr, "zh-Hans", "en"};

bool is_utf8(std::string_view s) {
  const auto text = remote::decode_text_without_bom(s, remote::TextEncoding::Utf8);
  return !text.malformed && text.utf8 == s;
}

std::string gzip(std::string_view text) { return testing_support::gzip_bytes(text, 6); }

std::string zip(const std::vector<testing_support::ZipMember>& members, const testing_support::ZipEnd& end = {}) {
  const auto b = testing_support::makeZip(members, end);
  return {b.begin(), b.end()};
}

testing_support::ZipMember member(std::string name, std::string_view data, bool deflate) {
  testing_support::ZipMember m;
  m.name = std::move(name);
  m.data.assign(data.begin(), data.end());
  m.deflate = deflate;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    const std::string srt = "1\r\n00:00:01,000 --> 00:00:04,500 X1:40\r\nHello\r\n";
    const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:04.500\nHi\n";
    const std::string ass = "\xEF\xBB\xBF\n[Script Info]\nTitle: x\n";
    seeds.add(0, srt);
    seeds.add(2, vtt);
    seeds.add(1, ass);
    seeds.add(3 + 8, srt + "\xC4\xE3\xBA\xC3\n");  // GBK under zh-Hans
    seeds.add(0, std::string("\xFF\xFE"
                             "1\0\n\0",
                             6));
    seeds.add(4, gzip(srt));
    seeds.add(4, gzip(srt) + gzip(vtt));
    seeds.add(5 + 8, zip({member("eng/Movie.srt", srt, true), member("chs/Movie.srt", srt, false),
                          member("readme.txt", "x", false)}));
    seeds.add(5, zip({member("a.srt", srt, true)}, {.comment = "c"}));
    auto lying = member("b.srt", srt, true);
    lying.declaredSize = srt.size() - 1;
    seeds.add(5, zip({member("a.vtt", vtt, false), lying}));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const char* preference_text = kPreferences[(data[0] >> 3) % std::size(kPreferences)];
  std::optional<std::string_view> preference;
  if (preference_text) preference = preference_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto got = remote::extract_subtitle_archive(name, bytes, preference);
  if (!got.ok()) return 0;
  check(!got.value().empty(), "an empty list of documents");
  size_t total = 0;
  for (const auto& doc : got.value()) {
    check(remote::is_safe_member_name(doc.name) && remote::member_base_name(doc.name) == doc.name,
          "a document name that is unsafe or holds a folder");
    check(remote::subtitle_extension(doc.name) == std::optional<std::string_view>(doc.format),
          "a document name whose extension is not its format");
    check(!doc.bytes.empty() && doc.bytes.size() <= remote::kSubtitleDocumentMaxBytes, "a document size out of range");
    check(is_utf8(doc.bytes), "a document that is not UTF-8");
    total += doc.bytes.size();
    if (doc.bytes.find('\0') == std::string::npos && doc.bytes.rfind("\xEF\xBB\xBF", 0) != 0) {
      const auto again = remote::normalize_subtitle_document(doc.name, doc.bytes, preference);
      check(again.ok() && again.value() == doc, "a document that does not read back as itself");
    }
  }
  check(total <= remote::kZipMaxDocumentBytes, "documents above the archive's text limit");
  return 0;
}
