// The pool page's end of the file-drag channel reading what the window host sends: raw method
// calls delivered through the in-process messenger to an attached bridge that has up to three
// drag-outs pending. The first byte says how many; the rest is a list of messages, each a
// two-byte length and its bytes. A message that decodes to a map whose "id" is 1, 2 or 3 is
// sent for that pending drag-out instead, so writes and completions are reached.
// Checks: every call is answered, with true or false, one of "written", "failed" and
// "cancelled", or the codec's "malformed_call"; a drop gets only valid texts; no drag-out is
// written or completed twice, and none stays pending once answered.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the bridge's test cases and exits.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "application/pool/shared_file_drag_bridge.h"
#include "channels/argument_reader.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "core/app_log.h"
#include "core/async.h"
#include "fuzz_support.h"

using namespace velmora;
using channels::Bytes;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodCall;
using channels::StandardMethodCodec;
using velmora::fuzz::check;

namespace {

channels::InProcessMessenger* messenger = nullptr;
channels::MethodChannel* host = nullptr;
std::vector<std::int64_t> begunIds;  // as the host saw them

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

EncodableValue mapOf(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  EncodableMap map;
  for (const auto& [k, v] : members) map.emplace_back(EncodableValue(k), v);
  return EncodableValue(std::move(map));
}

std::vector<std::string> split(const std::string& rest) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 2 <= rest.size()) {
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[at])) << 8) | static_cast<std::uint8_t>(rest[at + 1]);
    at += 2;
    const std::size_t n = std::min(length, rest.size() - at);
    out.push_back(rest.substr(at, n));
    at += n;
  }
  return out;
}

std::string joined(const std::vector<MethodCall>& calls) {
  std::string out;
  for (const MethodCall& call : calls) {
    const Bytes bytes = StandardMethodCodec::encodeMethodCall(call);
    out += static_cast<char>((bytes.size() >> 8) & 0xff);
    out += static_cast<char>(bytes.size() & 0xff);
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

// The message for the pending drag-out it names by 1, 2 or 3; else the bytes as they came.
Bytes retargeted(const std::string& raw, const std::vector<std::int64_t>& ids) {
  Bytes bytes(raw.begin(), raw.end());
  try {
    MethodCall call = StandardMethodCodec::decodeMethodCall(bytes);
    if (!call.arguments.is<EncodableMap>()) return bytes;
    EncodableMap map = call.arguments.as<EncodableMap>();
    for (auto& [key, value] : map) {
      if (!(key == EncodableValue("id")) || !value.is<std::int32_t>()) continue;
      const std::int32_t which = value.as<std::int32_t>();
      if (which >= 1 && which <= static_cast<std::int32_t>(ids.size())) value = EncodableValue(ids[which - 1]);
    }
    call.arguments = EncodableValue(std::move(map));
    return StandardMethodCodec::encodeMethodCall(call);
  } catch (const channels::CodecError&) {
    return bytes;
  }
}

bool acceptedAnswer(const std::optional<Bytes>& reply) {
  const channels::MethodResponse response = channels::decodeResponse(reply);
  if (response.kind == channels::MethodResponse::Kind::kError) return response.error.code == "malformed_call";
  if (response.kind != channels::MethodResponse::Kind::kSuccess) return false;
  if (response.value.is<bool>()) return true;
  if (!response.value.is<std::string>()) return false;
  const std::string& text = response.value.as<std::string>();
  return text == "written" || text == "failed" || text == "cancelled";
}

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  const EncodableValue paths = EncodableValue(EncodableList{"/home/u/a.txt", EncodableValue(7), "/home/u/b c"});
  const std::vector<std::vector<MethodCall>> lists = {
      {{"dragEntered", mapOf({{"x", 12.5}, {"y", 30.0}})},
       {"dragUpdated", mapOf({{"x", 40}, {"y", 41}})},
       {"dragExited", {}}},
      {{"performDrag", mapOf({{"paths", paths}, {"x", 5.0}, {"y", 6.0}})}},
      {{"writePromise", mapOf({{"id", 1}, {"path", "/home/u/Desktop/a.txt"}})},
       {"writePromise", mapOf({{"id", 1}, {"path", "/home/u/Desktop/a.txt"}})}},
      {{"completeExport", mapOf({{"id", 2}, {"status", "invalid"}})},
       {"completeExport", mapOf({{"id", 3}, {"status", "cancelled"}})},
       {"writePromise", mapOf({{"id", 2}, {"path", 5}})}},
      {{"dragEntered", EncodableValue(EncodableList{1.0, 2.0})},
       {"writePromise", EncodableValue("x")},
       {"recycle", mapOf({{"path", "/a"}})}},
  };
  for (const auto& list : lists) seeds.add(3, joined(list));
  seeds.add(0, std::string("\x00\x03\x01\x02\x03", 5));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  static QCoreApplication app(*argc, *argv);
  AppLog::setSink([](const LogRecord&) {});
  messenger = new channels::InProcessMessenger;
  host = new channels::MethodChannel(messenger->hostSide(), SharedFileDragBridge::kChannel);
  host->setMethodCallHandler([](const MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    if (call.method == "beginExport") {
      const EncodableValue* id = call.arguments.find("id");
      begunIds.push_back(id ? channels::asInt(*id) : -1);
      result->success(EncodableValue("started"));
      return;
    }
    result->success();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t begun = data[0] % 4;
  const std::vector<std::string> messages = split(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::set<std::string> finished;  // the items written or offered for unsharing
  bool twice = false;
  bool badPath = false;
  {
    SharedFileDragBridge bridge(&messenger->appSide());
    SharedFileDragBridge::PageCallbacks page;
    page.drop = [&badPath](QStringList paths, QPointF) -> QCoro::Task<void> {
      for (const QString& path : paths)
        badPath = badPath || path.isEmpty() || path.contains(QChar::ReplacementCharacter);
      co_return;
    };
    page.clear = [] {};
    page.hover = [](QPointF) {};
    page.invalidExport = [&finished, &twice](SharedPoolItem item) -> QCoro::Task<void> {
      twice = twice || !finished.insert(item.name().toStdString()).second;
      co_return;
    };
    page.writeExport = [&finished, &twice](SharedPoolItem item, QString, QString) -> QCoro::Task<SharedExportResult> {
      twice = twice || !finished.insert(item.name().toStdString()).second;
      co_return SharedExportResult::written;
    };
    bridge.attach(std::move(page));

    begunIds.clear();
    for (std::size_t i = 0; i < begun; ++i) {
      SharedPoolItem item;
      item.folder.name = QStringLiteral("item-%1").arg(i);
      bool started = false;
      detach([](SharedFileDragBridge& b, SharedPoolItem it, bool& done) -> QCoro::Task<void> {
        const QString name = it.name();
        co_await b.begin(std::move(it), name);
        done = true;
      }(bridge, item, started));
      while (!started) pump();
    }
    check(bridge.pendingExports() == begun && begunIds.size() == begun, "a started drag-out is not pending");
    const std::vector<std::int64_t> ids = begunIds;

    int answers = 0;
    bool unaccepted = false;
    for (const std::string& raw : messages) {
      Bytes bytes = retargeted(raw, ids);
      messenger->hostSide().send(SharedFileDragBridge::kChannel, std::move(bytes),
                                 [&answers, &unaccepted](std::optional<Bytes> reply) {
                                   ++answers;
                                   unaccepted = unaccepted || !acceptedAnswer(reply);
                                 });
    }
    while (answers < static_cast<int>(messages.size())) pump();
    check(!unaccepted, "a host call got an answer outside the channel's");
    check(!twice, "a drag-out was written or completed twice");
    check(!badPath, "a drop got a path that is not a valid text");
    check(bridge.pendingExports() + finished.size() <= begun, "an answered drag-out is still pending");
  }
  pump();
  return 0;
}
