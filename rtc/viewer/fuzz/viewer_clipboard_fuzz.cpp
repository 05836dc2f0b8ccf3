// The viewer's clipboard readers and writers of foreign bytes. The first byte picks one:
//  - a host text into a clipboard that is not watching (no display): ignored, nothing grows;
//  - a local clipboard text (what another program offers): a line is built only for an
//    acceptable text, never longer than the channel carries, and it reads back as the text up to
//    its first zero byte;
//  - "CanIncludeInClipboardHistory" data: allowed exactly for a non-zero first 32-bit value.
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "m1/host/peer_texts.h"
#include "m1/viewer/viewer_clipboard.h"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, "clip\ttext\t7\t" + m1::host::base64_encode("seven"));
    seeds.add(0, "clip\ttext\t18446744073709551616\tYQ==");
    seeds.add(1, std::string_view("after\0zero", 10));
    seeds.add(1, "\xE4\xB8\xAD\xE6\x96\x87");
    seeds.add(2, std::string_view("\0\0\0\0", 4));
    seeds.add(2, std::string_view("\1\0\0\0", 4));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      static m1::viewer::ViewerClipboard idle(":-1");
      idle.set_enabled(true);
      idle.receive(rest);
      break;
    }
    case 1: {
      const uint64_t seq = size % 2 ? 1 : UINT64_MAX;
      if (const auto line = m1::viewer::clipboard_line(rest, seq)) {
        check(line->size() <= m1::host::kClipMaxLine, "line longer than the channel carries");
        const auto back = m1::host::parse_clip_text(*line);
        check(back && back->seq == seq, "line does not read back");
        check(back->text == rest.substr(0, std::min(rest.find('\0'), rest.size())), "text changed");
      }
      break;
    }
    default: {
      const bool forbids = m1::viewer::clipboard_history_forbids(std::string(rest));
      uint32_t value = 0;
      if (rest.size() >= 4) std::memcpy(&value, rest.data(), 4);
      check(forbids == (value == 0), "history data read wrongly");
      check(m1::viewer::clipboard_history_forbids(std::nullopt), "unreadable data allowed");
      break;
    }
  }
  return 0;
}
