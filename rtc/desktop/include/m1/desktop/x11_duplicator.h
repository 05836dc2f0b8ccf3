#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "m1/desktop/display_info.h"
#include "m1/desktop/nv12.h"

namespace m1 {

struct OutputSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};
// The converted size of a monitor: each side rounded down to even, the height brought to the
// limit (0: none) and the width kept in proportion. Zero when a side would be 1 or less.
OutputSize duplicator_output_size(int32_t width, int32_t height, uint32_t height_limit);

// The monitors of an X screen (RandR), in the server's order; a monitor that strictly contains
// another (the server's automatic whole-screen monitor) is left out.
std::vector<DisplayInfo> list_x11_monitors(const std::string& display_name);

// Takes the image of one monitor of an X display when it changes (XDamage inside the monitor,
// then XShmGetImage) and converts it to BT.709 limited NV12 into one of three slots. After
// `initialize` only the capture thread drives it; its X connection is its own.
class X11Duplicator {
 public:
  static constexpr uint32_t kSlots = 3;
  explicit X11Duplicator(std::string display_name = {});  // empty: $DISPLAY
  ~X11Duplicator();
  X11Duplicator(const X11Duplicator&) = delete;
  X11Duplicator& operator=(const X11Duplicator&) = delete;

  // Opens the connection and monitor `output_index` (0 is the primary monitor when there is one).
  bool initialize(uint32_t output_index, uint32_t height_limit);
  // (Re)opens a monitor; reconnects when the connection was lost.
  bool open_output(uint32_t index);
  bool select_output(uint32_t index);
  bool reduplicate();
  // 10-bit output is not built: asking for it fails.
  bool set_p010(bool on);
  // 1 new image converted into `slot` (the first call after opening takes the current image), 0
  // nothing new within the time-out, negative on failure (connection lost, screen changed, image
  // not readable).
  int acquire_frame(uint32_t slot, int timeout_ms, CaptureStamp& stamp, bool skip_unchanged);
  // Converts the last image again into `slot`: 0 when there is none.
  int reconvert(uint32_t slot, CaptureStamp& stamp);
  DisplayInfo display_info() const { return display_; }
  // The monitor list as list_x11_monitors gives it; any thread may ask, on a connection kept
  // for it alone.
  std::vector<DisplayInfo> enumerate_displays() const;
  // The picture in a slot; owned jointly, so a frame that still refers to it stays valid.
  std::shared_ptr<const Nv12Buffer> slot_buffer(uint32_t slot) const;
  int32_t out_width() const { return out_width_; }
  int32_t out_height() const { return out_height_; }
  // The X connection was lost (the server went away).
  bool connection_lost() const;

 private:
  struct X;
  struct Lister;
  bool connect();
  void disconnect();
  void release_output();
  int convert(uint32_t slot, CaptureStamp& stamp);

  std::string display_name_;
  std::unique_ptr<X> x_;
  std::unique_ptr<Lister> lister_;
  uint32_t height_limit_ = 0;
  uint32_t output_index_ = 0;
  bool output_open_ = false;
  bool initial_image_ = false;
  DisplayInfo display_;
  int32_t desktop_width_ = 0, desktop_height_ = 0, out_width_ = 0, out_height_ = 0;
  uint32_t capture_counter_ = 0;
  uint64_t last_present_us_ = 0;
  std::vector<uint8_t> scaled_;  // with a height limit: the image at the out size
  // Rows [top, bottom) of the desktop.
  struct Rows {
    int32_t top = 0, bottom = 0;
    bool empty() const { return bottom <= top; }
    void add(Rows r);
  };
  // Per slot: the rows whose image changed since the slot was last converted. Only those rows are
  // taken from the server and converted again, so a small change costs a small grab.
  Rows stale_[kSlots];
  uint32_t slot_capture_id_[kSlots] = {};  // the conversion each slot holds
  std::shared_ptr<Nv12Buffer> ring_[kSlots];
};

}  // namespace m1
