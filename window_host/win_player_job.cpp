#include "win_player_job.h"

#include <optional>

#include "media_preview_rules.h"

namespace velmora::host {

bool WinPlayerJob::attachPlayerJob(const channels::EncodableValue& argument) {
  const std::optional<std::int32_t> pid = readPlayerProcessId(argument);
  return pid && job_.attach(*pid);
}

}  // namespace velmora::host
