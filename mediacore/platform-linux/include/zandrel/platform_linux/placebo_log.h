#pragma once
// libplacebo's messages into the library log under the target "libplacebo": fatal and error as
// error, warn, info, debug and trace as debug.

#include <cstdint>
#include <optional>
#include <string>

#include "zandrel/shared/library_log.h"

struct pl_log_t;

namespace zandrel::platform_linux {

library_log::Level placebo_log_level(int pl_level);
// A log at INFO level that forwards into the library log; pl_log_destroy frees it.
const pl_log_t* create_placebo_log();
// The text of one libplacebo message as the bridge passes it on. The lines of libplacebo's
// listing of a shader that failed to compile ("[ 12] code") are dropped: they hold the host's
// shader text.
void forward_placebo_message(int pl_level, const char* text);
// libplacebo's version text, "unknown" when it has none.
std::string libplacebo_version_string();

// While alive, keeps the first error-level message the bridge passes on from this thread (as
// cleaned for the log), so that a call's failure can be reported with what libplacebo said about
// it. Messages still reach the library log. Captures nest: the innermost one records.
class PlaceboErrorCapture {
 public:
  PlaceboErrorCapture();
  ~PlaceboErrorCapture();
  PlaceboErrorCapture(const PlaceboErrorCapture&) = delete;
  PlaceboErrorCapture& operator=(const PlaceboErrorCapture&) = delete;

  const std::optional<std::string>& first_error() const { return first_error_; }

 private:
  friend void forward_placebo_message(int pl_level, const char* text);
  PlaceboErrorCapture* outer_;
  std::optional<std::string> first_error_;
};

}  // namespace zandrel::platform_linux
