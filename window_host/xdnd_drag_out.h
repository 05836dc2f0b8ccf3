#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::host {

struct DragOutLimits {
  std::chrono::milliseconds grab{1000};      // for a grab of the pointer on its way out to end
  std::chrono::milliseconds status{2000};    // for a target's XdndStatus
  std::chrono::milliseconds request{10000};  // after the drop, for the target to ask for the item
  std::chrono::milliseconds finished{2000};  // after the answer, for the target's XdndFinished
};

struct DragOutRequest {
  std::string display;          // the X display; empty: $DISPLAY
  std::uint32_t ownWindow = 0;  // the main window
  std::string name;             // the item's name (UTF-8), offered as the Direct Save file name
  std::string hostname;         // this machine's, for the target's file URI
  DragOutLimits limits;
};

enum class DragOutEnd {
  cancelled,  // Escape, released over the main window or no window, or X unusable
  invalid,    // released over another window whose folder is unknown
  desktop,    // released over the desktop
  promised,   // a Direct Save target asked for the item: `writeTo` was called
};

struct DragOutOutcome {
  DragOutEnd end = DragOutEnd::cancelled;
  bool releasedElsewhere = false;  // over a window that is not the main window
};

// Asked once, when a Direct Save target wants the item at `path`: whether it was written there.
// Blocks until the app has answered.
using DragOutWriter = std::function<bool(const std::string& path, bool releasedElsewhere)>;

// One drag-out as an XDND source (version 5) on a connection of its own: grabs the pointer and
// the keyboard, offers the type XdndDirectSave0 with the name as the source window's
// XdndDirectSave0 property (text/plain), follows the pointer until the left button is released
// or Escape is pressed, and answers a Direct Save target's request with "S" when `writeTo`
// reports the item written, else "E". Blocking, for a worker thread; ends as cancelled, with
// the current target left, once `stopFd` turns readable.
DragOutOutcome runDragOut(const DragOutRequest& request, const DragOutWriter& writeTo, int stopFd);

}  // namespace velmora::host
