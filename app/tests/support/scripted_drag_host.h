#pragma once

// The window host's end of "com.velmora.desktop/file_drag" as a pool page's test plays it, on the
// in-process messenger: what the app sent (enable, regions, drag-outs), the answer to a drag out
// ("started" unless told otherwise), and the host's own calls into the app.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "application/pool/shared_file_drag_bridge.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "qt_test_support.h"
#include "tests/support/background_task.h"

namespace test_support {

class ScriptedDragHost {
 public:
  using EncodableValue = velmora::channels::EncodableValue;
  using EncodableMap = velmora::channels::EncodableMap;
  using EncodableList = velmora::channels::EncodableList;

  explicit ScriptedDragHost(velmora::channels::InProcessMessenger& messengers)
      : host_(messengers.hostSide(), velmora::SharedFileDragBridge::kChannel),
        barrierApp_(messengers.appSide(), "test/barrier"),
        barrierHost_(messengers.hostSide(), "test/barrier") {
    host_.setMethodCallHandler(
        [this](const velmora::channels::MethodCall& call, std::unique_ptr<velmora::channels::MethodResult> result) {
          sent.push_back(call);
          if (call.method == "beginExport") {
            if (const EncodableValue* id = call.arguments.find("id")) lastExportId = integer(*id);
            if (holdBegin)
              heldBegin = std::move(result);
            else
              result->success(EncodableValue(beginAnswer.toStdString()));
          } else {
            result->success();
          }
        });
    barrierHost_.setMethodCallHandler(
        [](const velmora::channels::MethodCall&, std::unique_ptr<velmora::channels::MethodResult> result) {
          result->success();
        });
  }
  ~ScriptedDragHost() { host_.clearHandler(); }

  // Everything the app sent before this call has reached the host.
  void delivered() { testing_support::awaitTask(barrierApp_.call("sync")); }
  // The methods the app sent, in order ("setEnabled:true", "setEnabled:false", "setDropRegions",
  // "beginExport").
  std::vector<std::string> methods() {
    delivered();
    std::vector<std::string> names;
    for (const auto& call : sent) {
      std::string name = call.method;
      if (call.arguments.is<bool>()) name += call.arguments.as<bool>() ? ":true" : ":false";
      names.push_back(name);
    }
    return names;
  }
  // The last region list sent; none before the first.
  std::optional<std::vector<double>> lastRegions() {
    delivered();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->method != "setDropRegions" || !it->arguments.is<EncodableList>()) continue;
      std::vector<double> numbers;
      for (const auto& v : it->arguments.as<EncodableList>()) numbers.push_back(v.is<double>() ? v.as<double>() : -1);
      return numbers;
    }
    return std::nullopt;
  }

  // The host's calls; a write waits on the app's dialog, so it runs in the background.
  std::shared_ptr<velmora::test_support::Running<EncodableValue>> writePromise(std::int64_t id, EncodableValue path) {
    return velmora::test_support::inBackground(host_.call("writePromise", map({{"id", id}, {"path", path}})));
  }
  std::shared_ptr<velmora::test_support::Running<EncodableValue>> completeExport(std::int64_t id, const char* status) {
    return velmora::test_support::inBackground(
        host_.call("completeExport", map({{"id", id}, {"status", EncodableValue(status)}})));
  }
  EncodableValue call(const std::string& method, EncodableValue arguments) {
    return testing_support::awaitTask(host_.call(method, std::move(arguments)));
  }

  static EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
    EncodableMap m;
    for (const auto& [k, v] : members) m.emplace_back(EncodableValue(k), v);
    return EncodableValue(std::move(m));
  }
  static std::int64_t integer(const EncodableValue& v) {
    if (v.is<std::int32_t>()) return v.as<std::int32_t>();
    if (v.is<std::int64_t>()) return v.as<std::int64_t>();
    return -1;
  }
  static std::string text(const EncodableValue& v) { return v.is<std::string>() ? v.as<std::string>() : "?"; }

  // The answer to a drag out; held until the test gives it while `holdBegin`.
  QString beginAnswer = QStringLiteral("started");
  bool holdBegin = false;
  std::unique_ptr<velmora::channels::MethodResult> heldBegin;
  std::int64_t lastExportId = -1;
  std::vector<velmora::channels::MethodCall> sent;

 private:
  velmora::channels::MethodChannel host_;
  velmora::channels::MethodChannel barrierApp_;
  velmora::channels::MethodChannel barrierHost_;
};

}  // namespace test_support
