#pragma once

#include <cstdint>
#include <string>

namespace m1 {

// One monitor of the captured X screen.
struct DisplayInfo {
  uint32_t id = 0;   // index in the monitor list
  std::string name;  // the monitor's name (its RandR atom)
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width = 0;  // of the captured display: rounded down to even
  int32_t height = 0;
  bool primary = false;
  uint32_t refresh_hz = 0;  // 0 when unknown or below 2
  bool operator==(const DisplayInfo&) const = default;
};

// What the duplicator records about one converted image.
struct CaptureStamp {
  uint32_t capture_id = 0;  // counts every conversion from 1
  uint64_t acquire_us = 0;  // monotonic time the image was taken (of a repeat: when it was made)
  uint64_t present_us = 0;  // when the change that produced the image was reported
  uint32_t accumulated_frames = 0;
  uint32_t acquire_wait_us = 0;
  uint32_t convert_us = 0;
  uint32_t slot = 0;  // 0-2
  // The conversion this one was made over in its slot (0: none), and the rows that differ from it.
  uint32_t base_capture_id = 0;
  int32_t changed_top = 0, changed_bottom = 0;
};

}  // namespace m1
