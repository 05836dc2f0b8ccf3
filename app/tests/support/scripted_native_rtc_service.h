#pragma once

// The window host's side of com.velmora.desktop/native_rtc_service as a script: "status"
// answers in the order given, "start" succeeds or fails with a code, and every call is kept.
// The test plays the relayed host with output() and exit().
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/method_channel.h"
#include "transport/remote_desktop/native_rtc_service_client.h"

namespace velmora::test_support {

class ScriptedNativeRtcService {
 public:
  enum class Status { ready, notReady, none, busy, failed };

  explicit ScriptedNativeRtcService(channels::BinaryMessenger& hostSide)
      : channel_(hostSide, native_rtc::NativeRtcServiceClient::kChannel) {
    channel_.setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
      calls.emplace_back(call.method, call.arguments);
      if (call.method == "status") {
        const Status s = statuses.empty() ? Status::notReady : statuses.front();
        if (!statuses.empty()) statuses.pop_front();
        switch (s) {
          case Status::ready:
            r->success(channels::EncodableValue(true));
            break;
          case Status::notReady:
            r->success(channels::EncodableValue(false));
            break;
          case Status::none:
            r->success();
            break;
          case Status::busy:
            r->error("service_busy", "NativeRtc service pipe is occupied");
            break;
          case Status::failed:
            r->error("bridge_failed", "the bridge broke");
            break;
        }
      } else if (call.method == "start") {
        if (onStart) onStart();
        if (startError) {
          r->error(*startError, "Windows service mode unavailable");
        } else {
          r->success(channels::EncodableValue(true));
        }
      } else if (call.method == "write") {
        const channels::EncodableValue* line = call.arguments.find("line");
        writes.push_back(line && line->is<std::string>() ? line->as<std::string>() : std::string());
        if (writeError) {
          r->error("service_write_failed", "NativeRtc service pipe is closed");
        } else {
          r->success(channels::EncodableValue(true));
        }
        if (onWrite) onWrite(writes.back());
      } else if (call.method == "stop") {
        r->success(channels::EncodableValue(true));
      } else {
        r->notImplemented();
      }
    });
  }

  int count(const std::string& method) const {
    int n = 0;
    for (const auto& [m, a] : calls) n += m == method;
    return n;
  }
  const channels::EncodableValue* lastArguments(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == method) return &it->second;
    return nullptr;
  }
  // Sends one chunk of the host's output; `answered` (when given) gets the app's answer kind.
  void output(std::string bytes, std::function<void(channels::MethodResponse::Kind)> answered = {}) {
    channel_.invokeMethod("native_output", channels::EncodableValue(std::move(bytes)),
                          [answered](channels::MethodResponse r) {
                            if (answered) answered(r.kind);
                          });
  }
  void exit(std::optional<int64_t> code) {
    channel_.invokeMethodNoReply("native_exit", code ? channels::EncodableValue(*code) : channels::EncodableValue());
  }

  std::deque<Status> statuses;
  std::optional<std::string> startError;
  bool writeError = false;
  std::function<void(const std::string&)> onWrite;
  // Runs as "start" arrives, before it is answered: a host that speaks at once.
  std::function<void()> onStart;
  std::vector<std::pair<std::string, channels::EncodableValue>> calls;
  std::vector<std::string> writes;

 private:
  channels::MethodChannel channel_;
};

}  // namespace velmora::test_support
