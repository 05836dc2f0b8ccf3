// The window host's file_drag channel on a private X server: drops from the tests' own XDND
// source onto the main window (through Qt's XDND), drag-outs with the pointer driven by XTest
// onto the tests' own Direct Save targets, plain and desktop-type windows, recycle through the
// channel into a private trash, and teardown with a drag-out or a recycle under way.
#include "win_file_drag.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QQuickItem>
#include <QQuickView>
#include <QUrl>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"
#include "common/temp_dir.h"
#include "gui_test_main.h"
#include "qt_test_support.h"
#include "x11_dnd_peer.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResponse;
using channels::MethodResult;
using testing_support::spinUntil;
using testing_support::TempDir;
using testing_support::X11DndPeer;
using testing_support::XTestPointer;

// Qt's own threads that these tests (also run under ThreadSanitizer) do not need: no session bus
// for the accessibility bridge's connection thread, no render thread of the scene graph.
testing_support::GuiSetUpStep fewerQtThreads([] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
  ::setenv("QSG_RENDER_LOOP", "basic", 1);
  return true;
});

// The main window's place on the root window (no window manager: as asked).
constexpr int kLeft = 100;
constexpr int kTop = 100;

struct Event {
  std::string method;
  EncodableValue arguments;
};

EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  EncodableMap m;
  for (const auto& [key, value] : members) m.emplace_back(EncodableValue(key), value);
  return m;
}

EncodableValue numbers(std::initializer_list<double> values) {
  EncodableList list;
  for (double v : values) list.emplace_back(v);
  return list;
}

X11DndPeer::Offer uriList(const std::string& bytes) { return {{{"text/uri-list", bytes}}}; }

class FileDragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeFile(dir / "page.qml",
                               "import QtQuick\n"
                               "Item {\n"
                               "  property int entered: 0\n"
                               "  width: 400; height: 300\n"
                               "  DropArea { anchors.fill: parent; onEntered: parent.entered++ }\n"
                               "}\n");
    view.setSource(QUrl::fromLocalFile(QString::fromStdString((dir / "page.qml").string())));
    view.setGeometry(kLeft, kTop, 400, 300);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return view.isExposed(); }));
    app.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      events.push_back({call.method, call.arguments});
      if (call.method != "writePromise") {
        result->success(EncodableValue(true));
        return;
      }
      const std::string path = channels::readString(call.arguments, "path");
      if (holdWrite) {
        heldWrite = std::move(result);
        return;
      }
      if (writeAnswer == "written") testing_support::writeFile(path, "item");
      result->success(EncodableValue(writeAnswer));
    });
    make();
  }

  void TearDown() override {
    component.reset();
    EXPECT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
  }

  void make(WinFileDrag::Options options = {}) {
    component.reset();
    component = std::make_unique<WinFileDrag>(view, messengers.hostSide(), std::move(options));
  }

  MethodResponse call(const std::string& method, const EncodableValue& arguments = {}) {
    std::optional<MethodResponse> response;
    app.invokeMethod(method, arguments, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); })) << method;
    return response.value_or(MethodResponse{});
  }
  std::string answerText(const std::string& method, const EncodableValue& arguments) {
    const MethodResponse r = call(method, arguments);
    return r.value.is<std::string>() ? r.value.as<std::string>() : "(not text)";
  }

  // The drag's outcome once it ended, the event loop running meanwhile (Qt answers it).
  X11DndPeer::DragResult drag(X11DndPeer::Offer offer, std::vector<std::pair<int, int>> windowPoints,
                              bool release = true) {
    for (auto& [x, y] : windowPoints) {
      x += kLeft;
      y += kTop;
    }
    std::future<X11DndPeer::DragResult> result = peer.drag(std::move(offer), std::move(windowPoints), release);
    EXPECT_TRUE(spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    X11DndPeer::DragResult r = result.get();
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    settle();
    return r;
  }

  // Events the host sent travel through the event loop: let those already sent arrive.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const Event& e : events) names.push_back(e.method);
    return names;
  }
  const Event* last(const std::string& method) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->method == method) return &*it;
    }
    return nullptr;
  }
  int pageDropEnters() { return view.rootObject()->property("entered").toInt(); }

  // Starts a drag-out the way a press on a card does.
  std::string beginExport(std::int64_t id, const std::string& name) {
    pointer.moveTo(kLeft + 200, kTop + 150);
    pointer.press();
    return answerText("beginExport",
                      map({{"id", EncodableValue(id)}, {"name", EncodableValue(name)}, {"directory", false}}));
  }
  bool waitForEvent(const std::string& method) {
    return spinUntil([&] { return last(method) != nullptr; });
  }
  bool waitForPositions(std::uint32_t window, int count = 1) {
    return spinUntil([&] { return peer.target(window).positions >= count; });
  }

  TempDir dir;
  QQuickView view;
  channels::InProcessMessenger messengers;
  channels::MethodChannel app{messengers.appSide(), kFileDragChannel};
  std::vector<Event> events;
  std::string writeAnswer = "written";
  bool holdWrite = false;
  std::unique_ptr<MethodResult> heldWrite;
  std::unique_ptr<WinFileDrag> component;
  X11DndPeer peer;
  XTestPointer pointer;
};

// ---- drop in ----

TEST_F(FileDragTest, FilesDroppedOnAnAcceptingRegionArePerformedWithTheirPathsAndPosition) {
  call("setEnabled", true);
  call("setDropRegions", numbers({0, 0, 100, 100, 1, 50, 50, 150, 150, 0}));
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  const std::string list = "file:///home/u/a%20b.txt\r\nhttps://example.invalid/x\r\nfile://" + std::string(host) +
                           "/home/u/%E7%85%A7%E7%89%87\r\nfile:///srv/folder\r\n";
  const X11DndPeer::DragResult r = drag(uriList(list), {{75, 75}, {25, 25}, {25, 30}});
  EXPECT_EQ(r.accepted, (std::vector<bool>{false, true, true}));  // the refusing region lies on top
  ASSERT_TRUE(r.dropped);
  EXPECT_TRUE(r.finishedAccepted);
  ASSERT_TRUE(waitForEvent("performDrag"));
  // Qt follows the entry with a move at the same point.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"dragEntered", "dragUpdated", "dragUpdated", "dragUpdated", "performDrag"}));
  EXPECT_EQ(events[0].arguments, map({{"x", 75.0}, {"y", 75.0}}));
  EXPECT_EQ(events[2].arguments, map({{"x", 25.0}, {"y", 25.0}}));
  const EncodableList paths{EncodableValue("/home/u/a b.txt"), EncodableValue("/home/u/照片"),
                            EncodableValue("/srv/folder")};
  EXPECT_EQ(events[4].arguments, map({{"paths", paths}, {"x", 25.0}, {"y", 30.0}}));
  EXPECT_EQ(pageDropEnters(), 0);  // the page's own drop areas never see a file drag

  // A source that offers only a move is refused: taken, it would delete its files.
  events.clear();
  X11DndPeer::Offer move = uriList("file:///home/u/moved\r\n");
  move.action = "XdndActionMove";
  const X11DndPeer::DragResult moved = drag(move, {{25, 25}});
  EXPECT_EQ(moved.accepted, std::vector<bool>{false});
  EXPECT_FALSE(moved.dropped);
  ASSERT_TRUE(waitForEvent("dragExited"));
  EXPECT_EQ(last("performDrag"), nullptr);
}

TEST_F(FileDragTest, AFileDragThatLeavesOrEndsOverARefusingRegionEndsWithDragExited) {
  call("setEnabled", true);
  call("setDropRegions", numbers({0, 0, 200, 300, 1, 200, 0, 400, 300, 0.5}));
  call("setDropRegions", EncodableValue("not a list"));  // changes nothing
  const X11DndPeer::DragResult over = drag(uriList("file:///a\r\n"), {{50, 50}, {250, 50}});
  EXPECT_EQ(over.accepted, (std::vector<bool>{true, false}));
  EXPECT_FALSE(over.dropped);  // the source leaves a target that refused
  ASSERT_TRUE(waitForEvent("dragExited"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"dragEntered", "dragUpdated", "dragUpdated", "dragExited"}));
  EXPECT_TRUE(events[3].arguments.isNull());

  events.clear();
  const X11DndPeer::DragResult away = drag(uriList("file:///a\r\n"), {{50, 50}}, false);
  EXPECT_EQ(away.accepted, (std::vector<bool>{true}));
  ASSERT_TRUE(waitForEvent("dragExited"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"dragEntered", "dragUpdated", "dragExited"}));
}

TEST_F(FileDragTest, MoreThan4096FilesEndWithDragExitedAndNoPerformDrag) {
  call("setEnabled", true);
  call("setDropRegions", numbers({0, 0, 400, 300, 1}));
  std::string list;
  for (int i = 0; i < 4097; ++i) list += "file:///d/" + std::to_string(i) + "\r\n";
  const X11DndPeer::DragResult r = drag(uriList(list), {{10, 10}});
  ASSERT_TRUE(r.dropped);
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.finishedAccepted);
  ASSERT_TRUE(waitForEvent("dragExited"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"dragEntered", "dragUpdated", "dragExited"}));

  // One file fewer is taken whole.
  events.clear();
  list.resize(list.rfind("file:"));
  ASSERT_TRUE(drag(uriList(list), {{10, 10}}).finishedAccepted);
  ASSERT_TRUE(waitForEvent("performDrag"));
  EXPECT_EQ(last("performDrag")->arguments.find("paths")->as<EncodableList>().size(), 4096u);
}

// No event at all, and every drop refused, for data without local files or while drops are off.
TEST_F(FileDragTest, NoLocalFilesOrDropsOffSendNoEventAndRefuse) {
  struct Case {
    std::string name;
    X11DndPeer::Offer offer;
    bool enable;
  };
  const std::vector<Case> cases = {
      {"text only", {{{"text/plain", "/etc/passwd"}}}, true},
      {"links only", uriList("https://example.invalid/a\r\nfile://elsewhere/b\r\n"), true},
      {"files while drops are off", uriList("file:///a\r\n"), false},
  };
  for (const Case& c : cases) {
    call("setEnabled", c.enable);
    call("setDropRegions", numbers({0, 0, 400, 300, 1}));
    const X11DndPeer::DragResult r = drag(c.offer, {{10, 10}, {20, 20}});
    EXPECT_EQ(r.accepted, (std::vector<bool>{false, false})) << c.name;
    EXPECT_FALSE(r.dropped) << c.name;
    EXPECT_TRUE(events.empty()) << c.name << ": " << events.front().method;
  }
  // Turning drops off forgets the regions: on again, nothing is accepted until regions come.
  call("setEnabled", true);
  call("setDropRegions", numbers({0, 0, 400, 300, 1}));
  call("setEnabled", false);
  call("setEnabled", true);
  EXPECT_EQ(drag(uriList("file:///a\r\n"), {{10, 10}}, false).accepted, (std::vector<bool>{false}));
  // Nothing came late from the refused cases above either.
  ASSERT_TRUE(waitForEvent("dragExited"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"dragEntered", "dragUpdated", "dragExited"}));
  call("setDropRegions", numbers({0, 0, 400, 300, 1}));
  EXPECT_EQ(drag(uriList("file:///a\r\n"), {{10, 10}}, false).accepted, (std::vector<bool>{true}));
  EXPECT_EQ(pageDropEnters(), 0);
  EXPECT_EQ(call("unknown").kind, MethodResponse::Kind::kNotImplemented);
}

// ---- drag out ----

TEST_F(FileDragTest, BeginExportRefusesBadRequestsAButtonThatIsUpAndASecondDragOut) {
  pointer.moveTo(kLeft + 200, kTop + 150);
  pointer.press();
  struct Case {
    EncodableValue arguments;
    std::string why;
  };
  const std::vector<Case> refused = {
      {map({{"id", EncodableValue(std::int64_t{0})}, {"name", "a.txt"}}), "id 0"},
      {map({{"id", EncodableValue(std::int64_t{-3})}, {"name", "a.txt"}}), "negative id"},
      {map({{"id", 1}, {"name", ""}}), "empty name"},
      {map({{"id", 1}, {"name", std::string(260, 'n')}}), "260 units"},
      {map({{"id", 1}, {"name", "."}}), "dot"},
      {map({{"id", 1}, {"name", ".."}}), "dot dot"},
      {map({{"id", 1}, {"name", "a/b"}}), "slash"},
      {map({{"id", 1}, {"name", "a\\b"}}), "backslash"},
      {map({{"id", 1}, {"name", "a:b"}}), "colon"},
      {EncodableValue("a.txt"), "not a map"},
  };
  for (const Case& c : refused) EXPECT_EQ(answerText("beginExport", c.arguments), "unavailable") << c.why;
  pointer.release();
  EXPECT_EQ(answerText("beginExport", map({{"id", 1}, {"name", "a.txt"}})), "unavailable") << "button up";
  EXPECT_TRUE(events.empty());

  // 32-bit ids count as well; while one drag-out runs, another is refused and the first goes on.
  const std::uint32_t target = peer.addTarget(600, 100, 200, 200, dir.path().string(), {});
  pointer.press();
  EXPECT_EQ(answerText("beginExport", map({{"id", 1}, {"name", std::string(259, 'n')}})), "started");
  EXPECT_EQ(answerText("beginExport", map({{"id", 2}, {"name", "b.txt"}})), "unavailable");
  pointer.moveTo(700, 200);
  ASSERT_TRUE(waitForPositions(target));
  pointer.moveTo(kLeft + 50, kTop + 50);
  pointer.release();
  ASSERT_TRUE(waitForEvent("completeExport"));
  EXPECT_EQ(last("completeExport")->arguments, map({{"id", std::int64_t{1}}, {"status", "cancelled"}}));
  EXPECT_TRUE(spinUntil([&] { return peer.target(target).leaves == 1; }));
}

TEST_F(FileDragTest, ADirectSaveTargetGetsTheItemAndTheAnswerFollowsTheWrite) {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  struct Case {
    std::string appAnswer;
    std::string protocolAnswer;
    std::string uriHost;
  };
  std::int64_t id = 40;
  for (const Case& c :
       std::vector<Case>{{"written", "S", ""}, {"failed", "E", host}, {"cancelled", "E", "localhost"}}) {
    SCOPED_TRACE(c.appAnswer);
    events.clear();
    writeAnswer = c.appAnswer;
    const fs::path folder = dir / ("into-" + c.appAnswer);
    fs::create_directories(folder);
    X11DndPeer::TargetOptions options;
    options.uriHost = c.uriHost;
    const std::uint32_t target = peer.addTarget(600, 100, 200, 200, folder.string(), options);
    ASSERT_EQ(beginExport(++id, "report 1.pdf"), "started");
    pointer.moveTo(650, 150);
    ASSERT_TRUE(waitForPositions(target));
    pointer.moveTo(700, 200);
    pointer.release();
    ASSERT_TRUE(spinUntil([&] { return !peer.target(target).answer.empty(); }));
    const X11DndPeer::TargetLog log = peer.target(target);
    EXPECT_EQ(log.answer, c.protocolAnswer);
    EXPECT_EQ(log.itemThereAtAnswer, c.appAnswer == "written");
    EXPECT_EQ(log.version, 5u);
    EXPECT_EQ(log.types, std::vector<std::string>{"XdndDirectSave0"});
    EXPECT_EQ(log.directSaveName, "report 1.pdf");
    EXPECT_EQ(log.drops, 1);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
    settle();
    EXPECT_EQ(methods(), std::vector<std::string>{"writePromise"});
    EXPECT_EQ(events[0].arguments, map({{"id", id}, {"path", (folder / "report 1.pdf").string()}}));
    // Mapped later, each target lies above the one before.
  }
}

// The user's release ends the drag itself: while the app still asks and writes, the next
// drag-out may begin, and the first target's answer still follows the first write.
TEST_F(FileDragTest, ADragOutMayBeginWhileTheAppStillWritesTheLastOne) {
  const fs::path folder = dir / "into";
  fs::create_directories(folder);
  const std::uint32_t target = peer.addTarget(600, 100, 200, 200, folder.string(), {});
  holdWrite = true;
  ASSERT_EQ(beginExport(7, "first.txt"), "started");
  pointer.moveTo(650, 150);
  ASSERT_TRUE(waitForPositions(target));
  pointer.moveTo(700, 200);
  pointer.release();
  ASSERT_TRUE(spinUntil([&] { return heldWrite != nullptr; }));

  ASSERT_EQ(beginExport(8, "second.txt"), "started");
  pointer.moveTo(kLeft + 60, kTop + 60);
  pointer.release();
  ASSERT_TRUE(waitForEvent("completeExport"));
  EXPECT_EQ(last("completeExport")->arguments, map({{"id", std::int64_t{8}}, {"status", "cancelled"}}));
  EXPECT_TRUE(peer.target(target).answer.empty()) << "the first write is still under way";

  testing_support::writeFile((folder / "first.txt").string(), "item");
  heldWrite->success(EncodableValue("written"));
  ASSERT_TRUE(spinUntil([&] { return !peer.target(target).answer.empty(); }));
  EXPECT_EQ(peer.target(target).answer, "S");
  EXPECT_TRUE(peer.target(target).itemThereAtAnswer);
}

// Released anywhere without a folder: "invalid" over other windows, "cancelled" over the main
// window or after Escape.
TEST_F(FileDragTest, DragOutsWithoutAFolderEndWithCompleteExport) {
  WinFileDrag::Options options;
  options.limits.request = std::chrono::milliseconds(300);
  make(options);
  peer.addPlainWindow(600, 100, 100, 100);
  X11DndPeer::TargetOptions noDirectSave;
  noDirectSave.directSave = false;
  const std::uint32_t refusing = peer.addTarget(750, 100, 100, 100, dir.path().string(), noDirectSave);
  X11DndPeer::TargetOptions finishes;
  finishes.askForItem = false;
  const std::uint32_t unasking = peer.addTarget(600, 250, 100, 100, dir.path().string(), finishes);
  finishes.finishUnasked = false;
  const std::uint32_t silent = peer.addTarget(750, 250, 100, 100, dir.path().string(), finishes);
  const std::uint32_t target = peer.addTarget(600, 400, 100, 100, dir.path().string(), {});
  // Direct Save targets whose answer names no folder here: told "E".
  const std::uint32_t missing = peer.addTarget(750, 400, 100, 100, (dir / "missing").string(), {});
  X11DndPeer::TargetOptions foreign;
  foreign.uriHost = "elsewhere.invalid";
  const std::uint32_t remote = peer.addTarget(900, 100, 100, 100, dir.path().string(), foreign);

  struct Case {
    std::string why;
    std::function<void()> end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"plain window", [&] { pointer.moveTo(650, 150); }, "invalid"},
      {"target without Direct Save",
       [&] {
         pointer.moveTo(800, 150);
         ASSERT_TRUE(waitForPositions(refusing));
       },
       "invalid"},
      {"target that finishes without asking",
       [&] {
         pointer.moveTo(650, 300);
         ASSERT_TRUE(waitForPositions(unasking));
       },
       "invalid"},
      {"target that never asks",
       [&] {
         pointer.moveTo(800, 300);
         ASSERT_TRUE(waitForPositions(silent));
       },
       "invalid"},
      {"Direct Save into a missing folder",
       [&] {
         pointer.moveTo(800, 450);
         ASSERT_TRUE(waitForPositions(missing));
       },
       "invalid"},
      {"Direct Save into another machine's folder",
       [&] {
         pointer.moveTo(950, 150);
         ASSERT_TRUE(waitForPositions(remote));
       },
       "invalid"},
      {"back over the main window",
       [&] {
         pointer.moveTo(650, 450);
         ASSERT_TRUE(waitForPositions(target));
         pointer.moveTo(kLeft + 10, kTop + 10);
       },
       "cancelled"},
      {"no window", [&] { pointer.moveTo(1200, 700); }, "cancelled"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    events.clear();
    ASSERT_EQ(beginExport(++id, "a.txt"), "started") << c.why;
    c.end();
    pointer.release();
    ASSERT_TRUE(waitForEvent("completeExport")) << c.why;
    EXPECT_EQ(last("completeExport")->arguments, map({{"id", id}, {"status", EncodableValue(c.status)}})) << c.why;
    ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
    settle();
    EXPECT_EQ(methods(), std::vector<std::string>{"completeExport"}) << c.why;
  }
  EXPECT_EQ(peer.target(refusing).drops, 0);
  EXPECT_EQ(peer.target(unasking).drops, 1);
  EXPECT_EQ(peer.target(silent).drops, 1);
  EXPECT_TRUE(spinUntil([&] { return peer.target(target).leaves == 1; }));
  EXPECT_EQ(peer.target(missing).answer, "E");
  EXPECT_EQ(peer.target(remote).answer, "E");

  // Escape over a target leaves it.
  events.clear();
  ASSERT_EQ(beginExport(++id, "a.txt"), "started");
  const int before = peer.target(target).positions;
  pointer.moveTo(650, 450);
  ASSERT_TRUE(waitForPositions(target, before + 1));
  pointer.pressEscape();
  ASSERT_TRUE(waitForEvent("completeExport"));
  EXPECT_EQ(last("completeExport")->arguments, map({{"id", id}, {"status", "cancelled"}}));
  EXPECT_TRUE(spinUntil([&] { return peer.target(target).leaves == 2; }));
  EXPECT_EQ(peer.target(target).drops, 0);
  pointer.release();
  for (std::uint32_t w : {refusing, unasking, silent, target, missing, remote}) {
    EXPECT_TRUE(peer.target(w).faults.empty()) << w << ": " << peer.target(w).faults.front();
  }
}

TEST_F(FileDragTest, OverTheDesktopTheItemGoesToTheDesktopFolder) {
  const fs::path home = dir / "home";
  const fs::path desktop = home / "Schreibtisch";
  fs::create_directories(desktop);
  fs::create_directories(home / ".config");
  testing_support::writeFile(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  peer.addDesktopWindow(550, 50, 700, 700);
  ASSERT_EQ(beginExport(5, "notes.txt"), "started");
  pointer.moveTo(900, 400);
  pointer.release();
  ASSERT_TRUE(waitForEvent("writePromise"));
  EXPECT_EQ(last("writePromise")->arguments,
            map({{"id", std::int64_t{5}}, {"path", (desktop / "notes.txt").string()}}));

  // Without a desktop folder the place is unknown.
  events.clear();
  fs::remove_all(desktop);
  ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
  ASSERT_EQ(beginExport(6, "notes.txt"), "started");
  pointer.moveTo(900, 400);
  pointer.release();
  ASSERT_TRUE(waitForEvent("completeExport"));
  EXPECT_EQ(last("completeExport")->arguments, map({{"id", std::int64_t{6}}, {"status", "invalid"}}));
}

TEST_F(FileDragTest, TeardownDuringADragOutSendsNothingMore) {
  const std::uint32_t target = peer.addTarget(600, 100, 200, 200, dir.path().string(), {});
  ASSERT_EQ(beginExport(9, "a.txt"), "started");
  pointer.moveTo(700, 200);
  ASSERT_TRUE(waitForPositions(target));
  component.reset();
  ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
  EXPECT_TRUE(spinUntil([&] { return peer.target(target).leaves == 1; }));  // it ended at once, leaving the target
  pointer.release();
  settle();
  EXPECT_TRUE(events.empty());

  // Waiting for the app's answer to a writePromise, the drag-out gives up with "E".
  make();
  holdWrite = true;
  ASSERT_EQ(beginExport(10, "b.txt"), "started");
  const int before = peer.target(target).positions;
  pointer.moveTo(700, 200);
  ASSERT_TRUE(waitForPositions(target, before + 1));
  pointer.release();
  ASSERT_TRUE(spinUntil([&] { return heldWrite != nullptr; }));
  component.reset();
  ASSERT_TRUE(spinUntil([&] { return !peer.target(target).answer.empty(); }));
  EXPECT_EQ(peer.target(target).answer, "E");
  ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
  settle();
  EXPECT_EQ(methods(), std::vector<std::string>{"writePromise"});
  heldWrite->success(EncodableValue("written"));  // too late: nobody waits for it
}

// ---- recycle ----

EncodableValue recycleArguments(const fs::path& path, bool directory, std::int64_t sizeDelta = 0) {
  struct statx info {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info), 0);
  const std::int64_t ticks = (static_cast<std::int64_t>(info.stx_mtime.tv_sec) + 11'644'473'600LL) * 10'000'000LL +
                             info.stx_mtime.tv_nsec / 100;
  return map({{"path", path.string()},
              {"directory", directory},
              {"volume", static_cast<std::int64_t>(makedev(info.stx_dev_major, info.stx_dev_minor))},
              {"inode", static_cast<std::int64_t>(info.stx_ino)},
              {"size", static_cast<std::int64_t>(info.stx_size) + sizeDelta},
              {"modified", ticks},
              {"modifiedFraction", std::int64_t{0}}});
}

TEST_F(FileDragTest, RecycleMovesOnlyTheItemTheAppDescribes) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const fs::path work = dir / "work";
  testing_support::writeFile(work / "kept.txt", "kept");
  testing_support::writeFile(work / "gone.txt", "gone");
  fs::create_directories(work / "folder");

  EXPECT_EQ(call("recycle", recycleArguments(work / "kept.txt", false, 1)).value, EncodableValue(false));
  EXPECT_EQ(call("recycle", recycleArguments(work / "folder", false)).value, EncodableValue(false));
  EXPECT_TRUE(fs::exists(work / "kept.txt"));
  EXPECT_TRUE(fs::exists(work / "folder"));
  EXPECT_EQ(call("recycle", recycleArguments(work / "gone.txt", false)).value, EncodableValue(true));
  EXPECT_FALSE(fs::exists(work / "gone.txt"));
  EXPECT_EQ(testing_support::readFile(home / "data" / "Trash" / "files" / "gone.txt"), "gone");
  EXPECT_EQ(call("recycle", recycleArguments(work / "folder", true)).value, EncodableValue(true));

  // A relative path or none is refused at once, without a thread.
  std::atomic<int> calls{0};
  WinFileDrag::Options counting;
  counting.recycle = [&calls](const std::string&, const ::platform::RecycleIdentity&) {
    ++calls;
    return true;
  };
  make(counting);
  for (const EncodableValue& arguments :
       {map({{"path", "work/kept.txt"}}), map({{"path", ""}}), EncodableValue("/abs/but/not/a/map")}) {
    EXPECT_EQ(call("recycle", arguments).value, EncodableValue(false));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(FileDragTest, TeardownAnswersARecycleUnderWayFalse) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  WinFileDrag::Options gated;
  gated.recycle = [&](const std::string&, const ::platform::RecycleIdentity&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return true;
  };
  make(gated);
  std::optional<MethodResponse> response;
  app.invokeMethod("recycle", map({{"path", "/some/item"}}), [&](MethodResponse r) { response = std::move(r); });
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard lock(mutex);
    return entered;
  }));
  EXPECT_FALSE(response.has_value());
  component.reset();
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(response->value, EncodableValue(false));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(spinUntil([] { return WinFileDrag::runningThreads() == 0; }));
}

}  // namespace
}  // namespace velmora::host
