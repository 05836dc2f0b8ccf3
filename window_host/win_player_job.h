#pragma once

#include "channels/encodable_value.h"
#include "platform/process_job.h"

namespace velmora::host {

// The job that ties media player processes to the assistant's lifetime: the window host's
// answer to "attachPlayerJob" on "com.velmora.desktop/media_preview". Ending the job (or the
// window host) ends every attached player together with its process group; a player that
// outlives a crashed host ends by its own parent-death signal.
class WinPlayerJob {
 public:
  static constexpr const char* kPlayerImage = "orvane_player";

  WinPlayerJob() : job_(kPlayerImage) {}

  // The argument must be a process id of at least 1 (a 32- or 64-bit integer) of a running
  // orvane_player that leads its own process group.
  bool attachPlayerJob(const channels::EncodableValue& argument);
  void endAll() { job_.killAll(); }
  std::size_t size() { return job_.size(); }

 private:
  platform::ProcessJob job_;
};

}  // namespace velmora::host
