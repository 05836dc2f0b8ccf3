#pragma once

#include <optional>
#include <string_view>

namespace velmora {

// What happens to the source of a move out of the shared pool. The names are also the wire
// texts of delete tasks.
enum class MoveDisposition { trash, permanent };

constexpr std::string_view moveDispositionName(MoveDisposition d) {
  return d == MoveDisposition::trash ? "trash" : "permanent";
}

constexpr std::string_view moveDispositionLabel(MoveDisposition d) {
  return d == MoveDisposition::trash ? "移入系统回收站" : "直接删除";
}

constexpr std::optional<MoveDisposition> moveDispositionFromName(std::string_view name) {
  if (name == "trash") return MoveDisposition::trash;
  if (name == "permanent") return MoveDisposition::permanent;
  return std::nullopt;
}

}  // namespace velmora
