#pragma once

#include <functional>
#include <memory>
#include <string>

#include "channels/binary_messenger.h"
#include "platform/trash.h"
#include "xdnd_drag_out.h"

class QWindow;

namespace velmora::host {

inline constexpr const char* kFileDragChannel = "com.velmora.desktop/file_drag";

// The handler of "com.velmora.desktop/file_drag" on the main window:
// - drop in: the window's drag events (XDND through Qt) of local files become dragEntered,
//   dragUpdated, dragExited and performDrag; a copy is accepted only over the regions the app
//   declared with setDropRegions, and only while it enabled drops. External drags never reach
//   the page's own drop areas.
// - drag out (beginExport): an XDND drag offering Direct Save on a worker thread with its own X
//   connection; a Direct Save target or the desktop under the release point gives writePromise,
//   anything else completeExport.
// - recycle: the item to the freedesktop trash while it is still the one the app describes, on
//   a thread of its own, answered on the UI thread.
// Destroying the component answers every pending recycle false and sends nothing more; threads
// still running end on their own (a drag-out at once) and post nothing.
class WinFileDrag {
 public:
  using Recycler = std::function<bool(const std::string& path, const ::platform::RecycleIdentity& identity)>;
  struct Options {
    DragOutLimits limits;
    Recycler recycle;  // empty: platform::recycleIfUnchanged
  };

  WinFileDrag(QWindow& window, channels::BinaryMessenger& messenger, Options options);
  WinFileDrag(QWindow& window, channels::BinaryMessenger& messenger) : WinFileDrag(window, messenger, Options{}) {}
  ~WinFileDrag();
  WinFileDrag(const WinFileDrag&) = delete;
  WinFileDrag& operator=(const WinFileDrag&) = delete;

  // Drag-out and recycle threads of every component still running (tests wait for none).
  static int runningThreads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::host
