#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// An X client of the tests' own for drag and drop, written from the XDND protocol (version 5)
// and the Direct Save protocol (XDS, version 0) as freedesktop publishes them: XDND targets
// (with or without Direct Save), plain and desktop-type windows, and an XDND source. It runs on
// a connection and a thread of its own, so a program under test in the same process can block
// on the X server (Qt reading the dragged data) while the peer answers.
class X11DndPeer {
 public:
  struct TargetOptions {
    bool directSave = true;     // takes XdndDirectSave0 offers; else accepts nothing
    bool askForItem = true;     // on the drop, writes its folder and asks the source for the item
    bool finishUnasked = true;  // when it does not ask: XdndFinished at once (else never)
    std::string uriHost;        // the host of the file URI it writes ("" gives "file:///...")
  };

  // What one target window saw of the drags that reached it.
  struct TargetLog {
    int enters = 0;
    int positions = 0;
    int leaves = 0;
    int drops = 0;
    std::uint32_t version = 0;        // of the last XdndEnter
    std::vector<std::string> types;   // offered in the last XdndEnter
    std::string directSaveName;       // the source's XdndDirectSave0 property at the last enter
    std::string answer;               // the source's answer to the Direct Save request: "S", "E"
    bool itemThereAtAnswer = false;   // the item existed in the folder when the answer came
    std::vector<std::string> faults;  // rules of the protocols the source broke
  };

  // The outcome of a drag the peer made as a source.
  struct DragResult {
    bool entered = false;                // the root child under the first point speaks XDND
    std::vector<bool> accepted;          // XdndStatus for each position
    bool dropped = false;                // XdndDrop sent (the last status accepted), else XdndLeave
    bool finished = false;               // XdndFinished came back
    bool finishedAccepted = false;       // and said the drop was taken
    std::vector<std::string> requested;  // the types the target asked for
    std::vector<std::string> faults;
  };

  struct Offer {
    std::vector<std::pair<std::string, std::string>> data;  // type (MIME name), bytes
    std::string action = "XdndActionCopy";                  // suggested in each XdndPosition
  };

  explicit X11DndPeer(const std::string& display = {});
  ~X11DndPeer();
  X11DndPeer(const X11DndPeer&) = delete;
  X11DndPeer& operator=(const X11DndPeer&) = delete;

  // Mapped, override-redirect windows at root coordinates; each returns its X id.
  std::uint32_t addTarget(int x, int y, int width, int height, const std::string& folder, TargetOptions options);
  std::uint32_t addPlainWindow(int x, int y, int width, int height);
  std::uint32_t addDesktopWindow(int x, int y, int width, int height);
  TargetLog target(std::uint32_t window) const;

  // Drags `offer` over the root points in turn (XdndEnter to the window under the first one),
  // then drops when the last status accepted (else leaves), or only leaves when `release` is
  // false. Answers the target's requests for the data meanwhile.
  std::future<DragResult> drag(Offer offer, std::vector<std::pair<int, int>> points, bool release = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The core pointer and keyboard through XTest, on a display connection of its own (one thread).
class XTestPointer {
 public:
  explicit XTestPointer(const std::string& display = {});
  ~XTestPointer();
  XTestPointer(const XTestPointer&) = delete;
  XTestPointer& operator=(const XTestPointer&) = delete;

  // Each returns once the server has processed the input.
  void moveTo(int x, int y);
  void press(int button = 1);
  void release(int button = 1);
  void pressEscape();

 private:
  void* display_ = nullptr;
};

}  // namespace testing_support
