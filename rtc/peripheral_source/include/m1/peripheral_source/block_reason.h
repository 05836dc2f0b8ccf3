#pragma once

// Whether this computer's desktop may take or give remote input now. X11 has no integrity
// levels and no secure desktop of its own: the reasons are the login session's (logind: the
// session is not the active one on its seat, or it is locked) and a missing display.

#include <functional>
#include <optional>
#include <string>

namespace m1::peripheral {

// "console_disconnected", "session_locked", "secure_desktop" or nothing. Any thread; the first
// call finds this process's logind session on the system bus (none: no logind reason).
std::optional<std::string> peripheral_block_reason();

// logind's word on this process's session, followed on the system bus: Lock and
// PropertiesChanged (Active, LockedHint) are reported to `on_reason` on the thread whose
// default main context runs (the source's Qt loop dispatches GLib's). Inert without logind.
class SessionWatch {
 public:
  explicit SessionWatch(std::function<void(const std::string& reason)> on_reason);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace m1::peripheral
