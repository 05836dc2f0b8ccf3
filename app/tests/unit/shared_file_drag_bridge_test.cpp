// The pool page's end of the window host's file-drag channel against a scripted host handler on
// the in-process messenger: what reaches the host (enable, regions, drag-outs), what the host's
// calls turn into on the page, and what is left when the page detaches or the bridge goes
// while a drop or a drag-out is still under way.
#include "application/pool/shared_file_drag_bridge.h"

#include <gtest/gtest.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "core/async.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/encodable_maps.h"

namespace velmora {
namespace {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::MethodResult;
using test_support::inBackground;
using testing_support::awaitTask;
using testing_support::spinUntil;

using test_support::mapOf;

EncodableValue numbers(std::initializer_list<double> values) {
  EncodableList list;
  for (double v : values) list.emplace_back(v);
  return EncodableValue(std::move(list));
}

std::int64_t intOf(const EncodableValue* value) {
  if (!value) return -1;
  if (value->is<std::int32_t>()) return value->as<std::int32_t>();
  if (value->is<std::int64_t>()) return value->as<std::int64_t>();
  return -1;
}

SharedPoolItem itemNamed(const QString& name, bool directory = false, bool localRoot = false) {
  SharedPoolItem item;
  item.device.deviceId = QStringLiteral("dev-b");
  item.folder.localId = QStringLiteral("share-1");
  item.folder.name = QStringLiteral("Share");
  if (localRoot) {
    item.share = SharedFolder{};
    item.share->name = name;
    item.share->entryKind = directory ? SharedEntryKind::folder : SharedEntryKind::file;
    item.folder.entryKind = item.share->entryKind;
    return item;
  }
  RemoteComputerFileEntry entry;
  entry.name = name;
  entry.relativePath = name;
  entry.isDirectory = directory;
  item.entry = entry;
  return item;
}

// How the host answers "beginExport".
enum class BeginAnswer { started, refused, number, error, notImplemented, held };

class FileDragBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      sent.push_back(call);
      if (call.method != "beginExport") {
        result->success();
        return;
      }
      switch (beginAnswer) {
        case BeginAnswer::started:
          result->success(EncodableValue("started"));
          break;
        case BeginAnswer::refused:
          result->success(EncodableValue("busy"));
          break;
        case BeginAnswer::number:
          result->success(EncodableValue(1));
          break;
        case BeginAnswer::error:
          result->error("no_window", "no window");
          break;
        case BeginAnswer::notImplemented:
          result->notImplemented();
          break;
        case BeginAnswer::held:
          heldBegin = std::move(result);
          break;
      }
    });
    barrierHost.setMethodCallHandler(
        [](const MethodCall&, std::unique_ptr<MethodResult> result) { result->success(); });
  }

  // Everything the app side sent before this has reached the host.
  void delivered() { awaitTask(barrierApp.call("sync")); }
  std::vector<std::string> methods() {
    delivered();
    std::vector<std::string> names;
    for (const auto& call : sent) names.push_back(call.method);
    return names;
  }
  std::vector<EncodableValue> argumentsOf(const std::string& method) {
    delivered();
    std::vector<EncodableValue> found;
    for (const auto& call : sent)
      if (call.method == method) found.push_back(call.arguments);
    return found;
  }
  EncodableValue hostCall(const std::string& method, EncodableValue arguments = {}) {
    return awaitTask(host.call(method, std::move(arguments)));
  }

  // The page as the bridge calls it; drops and writes can be held by the test.
  void attachPage(SharedFileDragBridge& target) {
    SharedFileDragBridge::PageCallbacks page;
    page.drop = [this](QStringList paths, QPointF position) -> QCoro::Task<void> {
      drops.emplace_back(paths, position);
      log.push_back("drop");
      if (holdDrop) {
        Completer<> gate = *holdDrop;
        co_await gate;
      }
    };
    page.clear = [this] { log.push_back("clear"); };
    page.hover = [this](QPointF position) {
      hovers.push_back(position);
      log.push_back("hover");
    };
    page.invalidExport = [this](SharedPoolItem item) -> QCoro::Task<void> {
      invalid.push_back(item.name());
      co_return;
    };
    page.writeExport = [this](SharedPoolItem item, QString name, QString path) -> QCoro::Task<SharedExportResult> {
      writes.push_back(item.name() + QLatin1Char('|') + name + QLatin1Char('|') + path);
      co_return writeResult;
    };
    target.attach(std::move(page));
  }
  // A drag-out the host started; its id.
  std::int64_t startedExport(const QString& name, bool directory = false, bool localRoot = false) {
    beginAnswer = BeginAnswer::started;
    EXPECT_EQ(awaitTask(bridge->begin(itemNamed(name, directory, localRoot), name)), "started");
    return intOf(argumentsOf("beginExport").back().find("id"));
  }

  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), SharedFileDragBridge::kChannel};
  channels::MethodChannel barrierHost{messenger.hostSide(), "test/barrier"};
  channels::MethodChannel barrierApp{messenger.appSide(), "test/barrier"};
  std::unique_ptr<SharedFileDragBridge> bridge = std::make_unique<SharedFileDragBridge>(&messenger.appSide());

  std::vector<MethodCall> sent;
  BeginAnswer beginAnswer = BeginAnswer::started;
  std::unique_ptr<MethodResult> heldBegin;
  std::vector<std::pair<QStringList, QPointF>> drops;
  std::vector<QPointF> hovers;
  std::vector<QString> invalid;
  std::vector<QString> writes;
  std::vector<std::string> log;
  std::optional<Completer<>> holdDrop;
  SharedExportResult writeResult = SharedExportResult::written;
};

TEST_F(FileDragBridgeTest, RegionsReachTheHostOnlyWhenTheyChangeAndAfterEveryReattach) {
  bridge->updateDropRegions({0, 0, 10, 10, 1});  // detached: nothing
  attachPage(*bridge);
  const std::vector<double> regions = {0, 0, 100, 50, 1, 10, 10, 20, 20, 0};
  bridge->updateDropRegions(regions);
  bridge->updateDropRegions(regions);
  bridge->updateDropRegions({0, 0, 100, 60, 1});
  bridge->updateDropRegions({0, 0, 100, 60, 1});
  EXPECT_EQ(methods(), (std::vector<std::string>{"setEnabled", "setDropRegions", "setDropRegions"}));
  const auto lists = argumentsOf("setDropRegions");
  EXPECT_EQ(lists[0], numbers({0, 0, 100, 50, 1, 10, 10, 20, 20, 0}));
  EXPECT_EQ(lists[1], numbers({0, 0, 100, 60, 1}));
  EXPECT_EQ(argumentsOf("setEnabled"), std::vector<EncodableValue>{EncodableValue(true)});

  // Detached and attached again: the host forgot the regions, so the same list goes again,
  // unless it is empty.
  bridge->detach();
  bridge->updateDropRegions({1, 1, 2, 2, 1});
  attachPage(*bridge);
  bridge->updateDropRegions({0, 0, 100, 60, 1});
  bridge->detach();
  attachPage(*bridge);
  bridge->updateDropRegions({});
  EXPECT_EQ(methods(), (std::vector<std::string>{"setEnabled", "setDropRegions", "setDropRegions", "setEnabled",
                                                 "setEnabled", "setDropRegions", "setEnabled", "setEnabled"}));
  EXPECT_EQ(argumentsOf("setEnabled"),
            (std::vector<EncodableValue>{EncodableValue(true), EncodableValue(false), EncodableValue(true),
                                         EncodableValue(false), EncodableValue(true)}));
  EXPECT_EQ(argumentsOf("setDropRegions").back(), numbers({0, 0, 100, 60, 1}));
}

TEST_F(FileDragBridgeTest, TheHostsDragEventsBecomePageCallsAndEverythingElseIsRefused) {
  attachPage(*bridge);
  struct Case {
    const char* what;
    std::string method;
    EncodableValue arguments;
    EncodableValue answer;
    std::vector<std::string> page;
  };
  const EncodableValue mixed = EncodableValue(EncodableList{EncodableValue("/home/u/a.txt"), EncodableValue(7),
                                                            EncodableValue(2.5), EncodableValue("/home/u/b c"),
                                                            EncodableValue(std::string("\xff\xfe")), EncodableValue()});
  const Case cases[] = {
      {"entered", "dragEntered", mapOf({{"x", 12.5}, {"y", 30.0}}), EncodableValue(true), {"hover"}},
      {"updated with whole numbers",
       "dragUpdated",
       mapOf({{"x", 40}, {"y", std::int64_t{41}}}),
       EncodableValue(true),
       {"hover"}},
      {"updated without a position", "dragUpdated", mapOf({{"x", "1"}, {"y", 2.0}}), EncodableValue(false), {}},
      {"exited", "dragExited", EncodableValue(), EncodableValue(true), {"clear"}},
      {"dropped",
       "performDrag",
       mapOf({{"paths", mixed}, {"x", 5.0}, {"y", 6.0}}),
       EncodableValue(true),
       {"clear", "drop"}},
      {"dropped without paths",
       "performDrag",
       mapOf({{"paths", "/a"}, {"x", 1.0}, {"y", 1.0}}),
       EncodableValue(true),
       {"clear", "drop"}},
      {"arguments not a map", "dragEntered", numbers({1, 2}), EncodableValue(false), {}},
      {"a write whose arguments are not a map", "writePromise", EncodableValue("x"), EncodableValue("cancelled"), {}},
      {"unknown method", "recycle", mapOf({{"path", "/a"}}), EncodableValue(false), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_EQ(hostCall(c.method, c.arguments), c.answer);
    EXPECT_EQ(log, c.page);
  }
  ASSERT_EQ(hovers.size(), 2u);
  EXPECT_EQ(hovers[0], QPointF(12.5, 30));
  EXPECT_EQ(hovers[1], QPointF(40, 41));
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].first, (QStringList{"/home/u/a.txt", "/home/u/b c"}));  // only the texts
  EXPECT_EQ(drops[0].second, QPointF(5, 6));
  EXPECT_TRUE(drops[1].first.isEmpty());

  // Detached, the handler is gone; a bridge that is not attached refuses all the same.
  bridge->detach();
  log.clear();
  EXPECT_THROW(hostCall("dragEntered", mapOf({{"x", 1.0}, {"y", 1.0}})), channels::MissingPluginException);
  EXPECT_TRUE(log.empty());
}

TEST_F(FileDragBridgeTest, ADragOutTheHostDoesNotStartLeavesNothingPending) {
  attachPage(*bridge);
  struct Case {
    const char* what;
    BeginAnswer host;
    const char* answer;
  };
  const Case cases[] = {
      {"refused with a reason", BeginAnswer::refused, "busy"},
      {"an answer that is no text", BeginAnswer::number, "unavailable"},
      {"a host error", BeginAnswer::error, "unavailable"},
      {"a host without the method", BeginAnswer::notImplemented, "unavailable"},
  };
  std::int64_t previous = startedExport(QStringLiteral("first.txt"));
  EXPECT_GT(previous, 0);
  EXPECT_EQ(bridge->pendingExports(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    beginAnswer = c.host;
    EXPECT_EQ(awaitTask(bridge->begin(itemNamed(QStringLiteral("a.txt")), QStringLiteral("a.txt"))), c.answer);
    EXPECT_EQ(bridge->pendingExports(), 1u);
    const std::int64_t id = intOf(argumentsOf("beginExport").back().find("id"));
    EXPECT_EQ(id, previous + 1);  // one counter, whatever the host answered
    previous = id;
    EXPECT_EQ(hostCall("writePromise", mapOf({{"id", id}, {"path", "/tmp/a.txt"}})), EncodableValue("cancelled"));
  }
  EXPECT_TRUE(writes.empty());
  // A second bridge of the process continues the same count.
  SharedFileDragBridge other(&messenger.appSide());
  beginAnswer = BeginAnswer::refused;
  awaitTask(other.begin(itemNamed(QStringLiteral("b")), QStringLiteral("b")));
  EXPECT_EQ(intOf(argumentsOf("beginExport").back().find("id")), previous + 1);

  // Without the channel at all.
  host.clearHandler();
  EXPECT_EQ(awaitTask(bridge->begin(itemNamed(QStringLiteral("c")), QStringLiteral("c"))), "unavailable");
  SharedFileDragBridge unconnected(nullptr);
  EXPECT_EQ(awaitTask(unconnected.begin(itemNamed(QStringLiteral("d")), QStringLiteral("d"))), "unavailable");
  EXPECT_EQ(unconnected.pendingExports(), 0u);
  EXPECT_EQ(bridge->pendingExports(), 1u);
}

TEST_F(FileDragBridgeTest, TheHostsAnswerToADragOutEndsItOnce) {
  attachPage(*bridge);
  // What the host is told about the item.
  const std::int64_t folder = startedExport(QStringLiteral("Album"), true, true);
  const EncodableValue begun = argumentsOf("beginExport").back();
  EXPECT_EQ(*begun.find("name"), EncodableValue("Album"));
  EXPECT_EQ(*begun.find("directory"), EncodableValue(true));
  EXPECT_EQ(*begun.find("localRoot"), EncodableValue(true));
  EXPECT_TRUE(begun.find("id")->is<std::int32_t>());  // the standard codec's small integer
  const std::int64_t file = startedExport(QStringLiteral("b.txt"));
  EXPECT_EQ(*argumentsOf("beginExport").back().find("localRoot"), EncodableValue(false));
  EXPECT_EQ(file, folder + 1);

  struct Case {
    SharedExportResult result;
    const char* answer;
  };
  for (const Case& c : {Case{SharedExportResult::written, "written"}, Case{SharedExportResult::failed, "failed"},
                        Case{SharedExportResult::cancelled, "cancelled"}}) {
    SCOPED_TRACE(c.answer);
    writes.clear();
    writeResult = c.result;
    const std::int64_t id = startedExport(QStringLiteral("c.txt"));
    EXPECT_EQ(hostCall("writePromise", mapOf({{"id", id}, {"path", "/home/u/Desktop/c.txt"}})),
              EncodableValue(c.answer));
    EXPECT_EQ(writes, std::vector<QString>{"c.txt|c.txt|/home/u/Desktop/c.txt"});
    // Handled: a second answer for it is cancelled without reaching the page.
    EXPECT_EQ(hostCall("writePromise", mapOf({{"id", id}, {"path", "/home/u/Desktop/c.txt"}})),
              EncodableValue("cancelled"));
    EXPECT_EQ(writes.size(), 1u);
  }
  writes.clear();

  // A write without a text path, or for an id that is not pending, is cancelled; either way the
  // drag-out is over.
  const std::int64_t noPath = startedExport(QStringLiteral("d.txt"));
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", noPath}, {"path", 5}})), EncodableValue("cancelled"));
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", noPath}, {"path", "/tmp/d.txt"}})), EncodableValue("cancelled"));
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", 999'999}, {"path", "/tmp/x"}})), EncodableValue("cancelled"));
  EXPECT_TRUE(writes.empty());

  // Released over the window (cancelled) ends it without a callback; elsewhere (invalid) the
  // page may offer to stop sharing; an unknown id does nothing.
  EXPECT_EQ(hostCall("completeExport", mapOf({{"id", file}, {"status", "cancelled"}})), EncodableValue(true));
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", file}, {"path", "/tmp/b.txt"}})), EncodableValue("cancelled"));
  EXPECT_EQ(hostCall("completeExport", mapOf({{"id", folder}, {"status", "invalid"}})), EncodableValue(true));
  EXPECT_EQ(hostCall("completeExport", mapOf({{"id", folder}, {"status", "invalid"}})), EncodableValue(true));
  EXPECT_EQ(invalid, std::vector<QString>{"Album"});
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(bridge->pendingExports(), 0u);

  // Detaching forgets a started drag-out: its late write is cancelled.
  const std::int64_t forgotten = startedExport(QStringLiteral("e.txt"));
  bridge->detach();
  attachPage(*bridge);
  EXPECT_EQ(bridge->pendingExports(), 0u);
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", forgotten}, {"path", "/tmp/e.txt"}})), EncodableValue("cancelled"));
  EXPECT_TRUE(writes.empty());
}

// A page being replaced may let go of its bridge after the new page attached its own.
TEST_F(FileDragBridgeTest, APageReplacedLateLeavesTheNewPagesBridgeInCharge) {
  attachPage(*bridge);
  auto next = std::make_unique<SharedFileDragBridge>(&messenger.appSide());
  std::vector<std::string> nextLog;
  SharedFileDragBridge::PageCallbacks page;
  page.clear = [&] { nextLog.push_back("clear"); };
  next->attach(std::move(page));
  next->updateDropRegions({0, 0, 50, 50, 1});
  bridge->updateDropRegions({0, 0, 10, 10, 0});  // superseded: the host keeps the new page's
  bridge->detach();
  bridge.reset();
  EXPECT_EQ(methods(), (std::vector<std::string>{"setEnabled", "setEnabled", "setDropRegions"}));
  EXPECT_EQ(argumentsOf("setEnabled"), (std::vector<EncodableValue>{EncodableValue(true), EncodableValue(true)}));
  EXPECT_EQ(hostCall("dragExited"), EncodableValue(true));
  EXPECT_EQ(nextLog, std::vector<std::string>{"clear"});
  EXPECT_TRUE(log.empty());
  // Its own detach ends drops for good.
  next->detach();
  EXPECT_EQ(argumentsOf("setEnabled").back(), EncodableValue(false));
  EXPECT_THROW(hostCall("dragExited"), channels::MissingPluginException);
  // A call the codec cannot read is answered as such.
  next->attach({});
  std::optional<channels::MethodResponse> response;
  messenger.hostSide().send(SharedFileDragBridge::kChannel, channels::Bytes{0x07, 0xff},
                            [&](std::optional<channels::Bytes> reply) { response = channels::decodeResponse(reply); });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->kind, channels::MethodResponse::Kind::kError);
  EXPECT_EQ(response->error.code, "malformed_call");
}

TEST_F(FileDragBridgeTest, HostCallsAreHandledWhileADropIsAwaited) {
  attachPage(*bridge);
  holdDrop = Completer<>();
  Completer<> gate = *holdDrop;
  auto dropping = inBackground(
      host.call("performDrag", mapOf({{"paths", EncodableValue(EncodableList{"/a"})}, {"x", 1.0}, {"y", 2.0}})));
  ASSERT_TRUE(spinUntil([&] { return drops.size() == 1; }));
  EXPECT_EQ(hostCall("dragEntered", mapOf({{"x", 3.0}, {"y", 4.0}})), EncodableValue(true));
  const std::int64_t id = startedExport(QStringLiteral("f.txt"));
  EXPECT_EQ(hostCall("writePromise", mapOf({{"id", id}, {"path", "/tmp/f.txt"}})), EncodableValue("written"));
  EXPECT_FALSE(dropping->done);
  gate.complete();
  ASSERT_TRUE(spinUntil([&] { return dropping->done; }));
  EXPECT_EQ(*dropping->result, EncodableValue(true));
  EXPECT_EQ(log, (std::vector<std::string>{"clear", "drop", "hover"}));
}

TEST_F(FileDragBridgeTest, TheBridgeMayGoWhileADropOrADragOutIsUnderWay) {
  attachPage(*bridge);
  holdDrop = Completer<>();
  Completer<> gate = *holdDrop;
  auto dropping = inBackground(
      host.call("performDrag", mapOf({{"paths", EncodableValue(EncodableList{"/a"})}, {"x", 1.0}, {"y", 2.0}})));
  ASSERT_TRUE(spinUntil([&] { return drops.size() == 1; }));
  beginAnswer = BeginAnswer::held;
  auto beginning = inBackground(bridge->begin(itemNamed(QStringLiteral("g.txt")), QStringLiteral("g.txt")));
  ASSERT_TRUE(spinUntil([&] { return heldBegin != nullptr; }));
  bridge.reset();
  // The host was told that drops end.
  EXPECT_EQ(argumentsOf("setEnabled").back(), EncodableValue(false));
  heldBegin->success(EncodableValue("started"));
  gate.complete();
  ASSERT_TRUE(spinUntil([&] { return dropping->done && beginning->done; }));
  EXPECT_EQ(*dropping->result, EncodableValue(true));
  EXPECT_FALSE(beginning->failure);
  EXPECT_THROW(hostCall("dragExited"), channels::MissingPluginException);
}

}  // namespace
}  // namespace velmora
