#pragma once

// Which displays exist, which one the viewer sees, and the viewer's requests to see another,
// plainly or synchronised with the input gate until the viewer acknowledges the new display.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m1/host/desktop_input.h"

namespace m1::host {

struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  Rect rect;
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
  uint32_t refresh_hz = 0;
};

// What display selection needs of the capture. Every call may come from any thread.
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  virtual std::vector<DisplayInfo> enumerate_displays() = 0;  // afresh on each call
  virtual DisplayInfo current_display() = 0;
  // Token 0 is a plain switch (the capture reports it through its display-changed callback);
  // otherwise the frames after the switch carry the token. False: the request was not taken.
  virtual bool request_display_switch(uint32_t id, uint16_t token) = 0;
  virtual uint16_t applied_token() = 0;  // the last synchronised switch carried out
  virtual uint16_t failed_token() = 0;   // the last one that failed
  // Static-desktop refinement holds off while a synchronised switch is pending.
  virtual void set_display_pending(bool pending) = 0;
};

class DisplayController {
 public:
  using Send = std::function<bool(std::string_view)>;
  using InputGate = std::function<void(bool open, std::optional<uint32_t> min_sequence)>;

  DisplayController(DisplaySource& capture, Send send, InputGate gate);

  // The engine's signalling thread.
  void handle_text(std::string_view text);
  void sync();
  void tick();
  void enable_refresh_rates();
  bool input_blocked() const { return input_blocked_; }
  // Also from the capture's thread: reads only the refresh flag and what the capture returns.
  void publish_list();

 private:
  void publish_pending();
  void fail_pending(uint16_t token);

  DisplaySource& capture_;
  Send send_;
  InputGate gate_;
  uint32_t pending_display_ = 0;
  uint16_t pending_token_ = 0;
  bool pending_ = false;
  bool input_blocked_ = false;
  uint16_t next_token_ = 1;
  std::atomic<bool> include_refresh_{false};
};

}  // namespace m1::host
