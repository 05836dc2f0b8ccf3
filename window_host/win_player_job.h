#pragma once

#include <cstddef>

#include "channels/encodable_value.h"
#include "platform/process_job.h"

namespace velmora::host {

// The job that ties media player processes to the assistant's lifetime: what answers
// "attachPlayerJob" for WinMediaPreview. Ending the job ends every attached player together
// with its process group; a player that outlives a crashed host ends by its own parent-death
// signal.
class WinPlayerJob {
 public:
  static constexpr const char* kPlayerImage = "orvane_player";

  WinPlayerJob() : job_(kPlayerImage) {}

  // The argument must be a 32-bit process id of at least 1 of a running orvane_player that
  // leads its own process group.
  bool attachPlayerJob(const channels::EncodableValue& argument);
  // Attached players whose groups still have members.
  std::size_t size() { return job_.size(); }

 private:
  platform::ProcessJob job_;
};

}  // namespace velmora::host
