// The file_drag channel's readers of what other X clients hand over: the text/uri-list of a
// drop and the file URI a Direct Save target writes, and the drag-out name rule. The first byte
// picks the reader and the limit. Checks: every path taken is absolute, strict UTF-8 without
// NUL; the list never holds more than the limit and one; a folder is absolute; an allowed name
// is one item's name.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes the readers' test cases and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "file_drag_rules.h"
#include "fuzz_support.h"
#include "platform/text.h"

using velmora::fuzz::check;

namespace {

constexpr std::string_view kHost = "box";

void checkPath(const std::string& path) {
  check(!path.empty() && path.front() == '/', "a path that is not absolute was taken");
  check(path.find('\0') == std::string::npos, "a path with NUL was taken");
  check(text::isValidUtf8(path), "a path that is not UTF-8 was taken");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  seeds.add(0, "# c\r\nfile:///a/one\r\nhttps://example.invalid/x\r\nfile://box/a/t%20w\nfile:/short\r\n");
  seeds.add(0, "file://elsewhere/a\r\nfile:///a%00b\r\nfile:///a%FF\r\nfile:///a?b\r\n");
  seeds.add(3, "file:///f0\r\nfile:///f1\r\nfile:///f2\r\nfile:///f3\r\nfile:///f4\r\n");
  seeds.add(1, "file://box/home/u/Downloads/report.pdf");
  seeds.add(1, std::string("file:///tmp/x\0", 14));
  seeds.add(2, "report 1.pdf");
  seeds.add(2, "a/b");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 4) {
    case 0:
    case 3: {
      const std::size_t limit = selector % 4 == 3 ? selector / 4 % 8 : velmora::host::kMaxDroppedFiles;
      const auto paths = velmora::host::localPathsOfUriList(bytes, kHost, limit);
      check(paths.size() <= limit + 1, "the list holds more than the limit and one");
      for (const std::string& path : paths) checkPath(path);
      break;
    }
    case 1:
      if (const auto folder = velmora::host::directSaveFolder(bytes, kHost)) checkPath(*folder);
      break;
    case 2:
      if (velmora::host::exportNameAllowed(bytes)) {
        check(!bytes.empty() && bytes != "." && bytes != "..", "a dot name or no name was allowed");
        check(bytes.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos,
              "a name with a separator was allowed");
        check(text::isValidUtf8(bytes), "a name that is not UTF-8 was allowed");
      }
      break;
  }
  return 0;
}
