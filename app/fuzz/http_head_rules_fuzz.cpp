// Feeds arbitrary bytes to the request-head rules of the HTTP server. The first byte picks the
// rule; the rest is the Host value, target or Content-Length value. Each answer is checked
// against what the rule promises: an absolute-form split gives back the target it came from,
// a length prints back as its digits, a date reads as Qt's C locale writes it.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QDateTime>
#include <QLocale>

#include "fuzz_support.h"
#include "transport/http/http_head_rules.h"

using namespace velmora;
using velmora::fuzz::check;

namespace {

enum Reader : std::uint8_t { kAuthority, kAbsoluteForm, kContentLength, kDate, kReaders };

QByteArray bytesOf(const std::string& rest) { return QByteArray(rest.data(), static_cast<qsizetype>(rest.size())); }

void authority(const std::string& rest) {
  const QByteArray input = bytesOf(rest);
  const bool host = http_head::validAuthority(input, false);
  const bool authority = http_head::validAuthority(input, true);
  check(!authority || host, "requiring a host widened the authority rule");
  if (host)
    check(!input.contains('@') && !input.contains('/') && !input.contains(' ') && !input.contains('\0'),
          "a Host value with user info, a path, a space or a NUL passed");
}

void absoluteForm(const std::string& rest) {
  const QByteArray input = bytesOf(rest);
  const auto split = http_head::absoluteForm(input);
  if (!split) return;
  const auto& [authority, origin] = *split;
  check(http_head::validAuthority(authority, true), "an absolute-form target gave an invalid authority");
  check(origin.startsWith('/'), "an absolute-form target gave an origin without its slash");
  const QByteArray after = input.mid(7);
  check(after == authority + origin || after == authority + origin.mid(1),
        "an absolute-form split does not give back its target");
}

void contentLength(const std::string& rest) {
  const QByteArray input = bytesOf(rest);
  const auto length = http_head::contentLengthValue(input);
  if (!length) return;
  check(*length >= 0, "a negative Content-Length passed");
  QByteArray digits = input;
  while (digits.size() > 1 && digits.startsWith('0')) digits.remove(0, 1);
  check(QByteArray::number(static_cast<qlonglong>(*length)) == digits,
        "a Content-Length does not print back as its digits");
}

// Any second from the year 1 to 9999.
void date(const std::string& rest) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(rest.size(), 8); ++i)
    bits = bits << 8 | static_cast<std::uint8_t>(rest[i]);
  const qint64 first = -62135596800LL;  // 0001-01-01T00:00:00Z
  const qint64 last = 253402300799LL;   // 9999-12-31T23:59:59Z
  const qint64 seconds = first + static_cast<qint64>(bits % static_cast<std::uint64_t>(last - first + 1));
  const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
  const QByteArray text = http_head::httpDate(when);
  check(text.size() == 29, "an HTTP date is not 29 characters");
  check(text == QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1(),
        "an HTTP date differs from the C locale's");
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const std::pair<Reader, const char*> cases[] = {
      {kAuthority, "127.0.0.1:8080"},
      {kAuthority, "[::1]:9"},
      {kAuthority, "user@x"},
      {kAbsoluteForm, "http://127.0.0.1:1/files?ticket=a.b"},
      {kAbsoluteForm, "HTTP://Example.Test?x"},
      {kAbsoluteForm, "http:///x"},
      {kAbsoluteForm, "/path"},
      {kContentLength, "9223372036854775807"},
      {kContentLength, "9223372036854775808"},
      {kContentLength, "+5"},
      {kDate, "\x01\x02\x03\x04\x05\x06\x07\x08"},
  };
  for (const auto& [reader, text] : cases) seeds.add(reader, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr velmora::fuzz::Reader kPicked[] = {authority, absoluteForm, contentLength, date};
  static_assert(std::size(kPicked) == kReaders);
  velmora::fuzz::runPicked(data, size, kPicked);
  return 0;
}
