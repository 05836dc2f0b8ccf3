#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane {

// A failure of the updater: its text is what follows "Update failed: ".
class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& text) : std::runtime_error(text) {}
};

// The operating system's text for a failed file or process operation.
inline UpdateError osError(int code) { return UpdateError(std::strerror(code)); }
inline UpdateError lastOsError() { return osError(errno); }

// Test builds install a hook that turns a named step into a failure or a crash; the shipped
// program never sets one.
using FaultHook = void (*)(const char* point);
void setFaultHook(FaultHook hook);
void faultPoint(const char* point);
// Test builds may shorten the parent wait; 0 keeps the normal limit.
void setParentWaitOverrideMs(int ms);
int parentWaitOverrideMs();

}  // namespace orvane
