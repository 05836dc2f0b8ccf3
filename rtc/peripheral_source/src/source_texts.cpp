#include "m1/peripheral_source/source_texts.h"

#include <cstring>

namespace m1::peripheral {

namespace {

// Leading decimal digits as sscanf's "%u" reads them (blanks first, an optional sign).
std::optional<unsigned long> read_unsigned(std::string_view& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\v' ||
                              text[at] == '\f' || text[at] == '\r'))
    ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digits = at;
  unsigned long value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<unsigned long>(text[at] - '0');
    ++at;
  }
  if (at == digits) return std::nullopt;
  text.remove_prefix(at);
  return negative ? static_cast<unsigned long>(-static_cast<long>(value)) : value;
}

}  // namespace

QString peer_name_from(const char* value) {
  if (value) {
    const QString name = QString::fromUtf8(value, static_cast<qsizetype>(std::strlen(value)));
    if (!name.isEmpty() && name.size() <= 159) return name;
  }
  return QStringLiteral("对端设备");
}

bool diagnostics_from(const char* value) { return value && std::strcmp(value, "1") == 0; }

std::optional<PeerRequest> parse_peer_text(std::string_view text) {
  if (text == "peripheral\treclaim") return PeerRequest{};
  constexpr std::string_view kSet = "peripheral\tset\t";
  if (text.size() < kSet.size() || text.substr(0, kSet.size()) != kSet) return std::nullopt;
  text.remove_prefix(kSet.size());
  const auto keyboard = read_unsigned(text);
  if (!keyboard) return std::nullopt;
  const auto mouse = read_unsigned(text);
  if (!mouse) return std::nullopt;
  return PeerRequest{PeerRequest::SetModes, *keyboard != 0, *mouse != 0};
}

}  // namespace m1::peripheral
