#include "application/remote_desktop/peripheral_lines.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velmora {

namespace {

// The tab-separated fields, or none when there are more than `most`.
std::optional<std::vector<std::string_view>> fieldsOf(std::string_view line, size_t most) {
  std::vector<std::string_view> fields;
  for (;;) {
    if (fields.size() == most) return std::nullopt;
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::optional<PeripheralLendingState> readPeripheralStateLine(std::string_view line) {
  const auto f = fieldsOf(line, 5);
  if (!f || f->size() != 5 || (*f)[0] != "peripheral" || (*f)[1] != "state") return std::nullopt;
  return PeripheralLendingState{(*f)[2] == "1", (*f)[3] == "1", (*f)[4] == "1"};
}

std::optional<PeripheralViewerLine> readPeripheralViewerLine(std::string_view line) {
  // Only the first fields matter; the count decides whether the line fits its kind.
  const size_t count = static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
  std::string_view f[5];
  std::string_view rest = line;
  for (size_t i = 0; i < 5 && i < count; ++i) {
    const size_t tab = rest.find('\t');
    f[i] = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
  }
  if (count < 2 || f[0] != "peripheral") return std::nullopt;
  const std::string_view kind = f[1];
  PeripheralViewerLine out;
  if (kind == "control_ready") {
    out.kind = PeripheralViewerLine::Kind::controlReady;
  } else if (kind == "reclaim") {
    out.kind = PeripheralViewerLine::Kind::reclaim;
  } else if (kind == "state") {
    // A newer program may add fields after the three flags.
    if (count < 5) return std::nullopt;
    out.kind = PeripheralViewerLine::Kind::state;
    out.state = PeripheralLendingState{f[2] == "1", f[3] == "1", f[4] == "1"};
  } else if (kind == "rtt") {
    if (count != 3) return std::nullopt;
    const std::string_view text = f[2];
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits only: from_chars would take "-0" as 0.
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
        end != text.data() + text.size() || value < 0 || value > PeripheralViewerLine::kMaxRttMs)
      return std::nullopt;
    out.kind = PeripheralViewerLine::Kind::rtt;
    out.rttMs = value;
  } else if (kind == "error") {
    if (count < 3 || f[2].empty()) return std::nullopt;
    out.kind = PeripheralViewerLine::Kind::error;
    out.reason = std::string(f[2]);
  } else {
    out.kind = PeripheralViewerLine::Kind::other;
  }
  return out;
}

}  // namespace velmora
