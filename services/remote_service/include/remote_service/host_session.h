#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "platform/seqpacket.h"
#include "remote_service/client_check.h"
#include "remote_service/pipe_protocol.h"
#include "remote_service/service_config.h"
#include "remote_service/service_log.h"

namespace orvane::remote {

// The one running host program: started as the console user in a process group of its own,
// fed lines on its standard input, its standard output copied to the attached client, stopped
// with everything it started.
class HostSession {
 public:
  HostSession(const ServiceConfig& config, const ServiceLog& log) : config_(config), log_(log) {}
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Starts the host and writes "auth <token>" as its first line; false (logged, `lastError`
  // set) when it could not. A host still held is stopped first. Its environment is the console
  // user's and session's (`xauthority` when not empty), never the service's.
  bool start(const ConsoleSession& console, const StartRequest& request, const std::string& xauthority = {});
  int lastError() const { return lastError_; }
  bool running() const { return pid_ > 0; }
  // Readable once the host process has ended.
  int pidfd() const { return pidfd_; }
  // Readable once the output could not be sent to the client within the send limit; the
  // relay then ends.
  int outputFailedFd() const { return outputFailedFd_; }
  bool outputFailed() const { return outputFailed_; }
  pid_t pid() const { return pid_; }

  // Writes one allowed line and a line feed to the host's standard input, waiting as `wait`
  // allows; true only when every byte went. A wake descriptor that fires asks `woken`, which
  // may deal with it and say to go on waiting (true). The hang-up of `hangUpFd` (the client's
  // socket, whose further messages must not end the wait) ends it too.
  bool forward(std::string_view line, const velmora::platform::SeqpacketWait& wait,
               const std::function<bool(int fd)>& woken = {}, int hangUpFd = -1);
  // One message to the attached client (2,000 ms), under the lock shared with the output thread.
  bool sendToClient(std::string_view bytes);
  // Attaches the client and starts copying the host's output to it.
  void attach(const velmora::platform::SeqpacketSocket* client);
  void detach();
  // Ends the host: "bye 0 0 - -", up to 2,000 ms for it to end (none when its input is too
  // full to take the line: it is not reading), then SIGKILL to its process group; returns its exit code (128 + n after
  // signal n, 1 when it had to be killed, 1067 when there was none). Everything is released, so it may be called again
  // at once.
  uint32_t stop();

 private:
  void pumpOutput();
  velmora::platform::SeqpacketOutcome sendChunk(std::string_view bytes);
  bool writeAll(std::string_view bytes, const velmora::platform::SeqpacketWait& wait,
                const std::function<bool(int fd)>& woken = {}, int hangUpFd = -1);
  bool fail(const char* event, int error);
  void release();

  const ServiceConfig& config_;
  const ServiceLog& log_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int wake_ = -1;  // eventfd that ends the output thread
  int outputFailedFd_ = -1;
  std::atomic<bool> outputFailed_ = false;
  int lastError_ = 0;
  std::mutex clientLock_;
  const velmora::platform::SeqpacketSocket* client_ = nullptr;
  std::thread output_;
};

// Whether ORVANE_SERVICE_DIAGNOSTICS asks for the host's standard error in host.stderr.log:
// 1 to 7 characters, the first "1", "Y" or "y".
bool diagnosticsRequested(const char* value);

}  // namespace orvane::remote
