#include "win_player_job.h"

#include <cstdint>

namespace velmora::host {

bool WinPlayerJob::attachPlayerJob(const channels::EncodableValue& argument) {
  std::int64_t pid = 0;
  if (argument.is<std::int32_t>()) {
    pid = argument.as<std::int32_t>();
  } else if (argument.is<std::int64_t>()) {
    pid = argument.as<std::int64_t>();
  } else {
    return false;
  }
  return pid >= 1 && job_.attach(pid);
}

}  // namespace velmora::host
