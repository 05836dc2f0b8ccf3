// Feeds arbitrary bytes to the request-head rules of the HTTP server. The first byte picks the
// rule; the rest is the Host value, target or Content-Length value. Each answer is checked
// against what the rule promises: an absolute-form split gives back the target it came from,
// a length prints back as its digits, a date reads as Qt's C locale writes it.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QByteArray>
#include <QDateTime>
#include <QLocale>

#include "transport/http_head_rules.h"

using namespace velmora;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void writeSeeds(const std::string& corpus) {
  const std::pair<char, const char*> seeds[] = {
      {0, "127.0.0.1:8080"},
      {0, "[::1]:9"},
      {0, "user@x"},
      {1, "http://127.0.0.1:1/files?ticket=a.b"},
      {1, "HTTP://Example.Test?x"},
      {1, "http:///x"},
      {1, "/path"},
      {2, "9223372036854775807"},
      {2, "9223372036854775808"},
      {2, "+5"},
      {3, "\x01\x02\x03\x04\x05\x06\x07\x08"},
  };
  int index = 0;
  for (const auto& [rule, text] : seeds) {
    std::ofstream out(corpus + "/seed-" + std::to_string(index++), std::ios::binary);
    out.put(rule);
    out << text;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("VELMORA_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  switch (data[0] % 4) {
    case 0: {
      const bool host = http_head::validAuthority(input, false);
      const bool authority = http_head::validAuthority(input, true);
      check(!authority || host);  // requiring a host only narrows
      if (host) check(!input.contains('@') && !input.contains('/') && !input.contains(' ') && !input.contains('\0'));
      break;
    }
    case 1: {
      const auto split = http_head::absoluteForm(input);
      if (!split) break;
      const auto& [authority, origin] = *split;
      check(http_head::validAuthority(authority, true));
      check(origin.startsWith('/'));
      const QByteArray rest = input.mid(7);
      check(rest == authority + origin || rest == authority + origin.mid(1));
      break;
    }
    case 2: {
      const auto length = http_head::contentLengthValue(input);
      if (!length) break;
      check(*length >= 0);
      QByteArray digits = input;
      while (digits.size() > 1 && digits.startsWith('0')) digits.remove(0, 1);
      check(QByteArray::number(static_cast<qlonglong>(*length)) == digits);
      break;
    }
    default: {
      // Any second from the year 1 to 9999.
      std::uint64_t bits = 0;
      for (char c : input.first(std::min<qsizetype>(input.size(), 8))) bits = bits << 8 | static_cast<std::uint8_t>(c);
      const qint64 first = -62135596800LL;  // 0001-01-01T00:00:00Z
      const qint64 last = 253402300799LL;   // 9999-12-31T23:59:59Z
      const qint64 seconds = first + static_cast<qint64>(bits % static_cast<std::uint64_t>(last - first + 1));
      const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
      const QByteArray text = http_head::httpDate(when);
      check(text.size() == 29);
      check(text == QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1());
      break;
    }
  }
  return 0;
}
