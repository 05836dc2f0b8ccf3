#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"

namespace testing_support {

// The window host's credential channel with the secrets held in memory, for app tests that
// are not about the keyring. `failing` answers every call with the store's read error;
// `holdWrites` stores each secret at once but answers it only at `answerHeldWrites`, as a slow
// keyring does.
class MemoryCredentials {
 public:
  explicit MemoryCredentials(velmora::channels::BinaryMessenger& host)
      : channel_(host, "com.velmora.desktop/security") {
    using namespace velmora::channels;
    channel_.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> r) {
      std::string key = readString(call.arguments, "key");
      if (failing) {
        r->error("secure_store_failed", "Cannot read Windows credentials");
      } else if (call.method == "readSecret") {
        auto it = secrets.find(key);
        r->success(it == secrets.end() ? EncodableValue() : EncodableValue(it->second));
      } else if (call.method == "writeSecret") {
        secrets[key] = readString(call.arguments, "value");
        if (holdWrites) {
          held_.push_back(std::move(r));
        } else {
          r->success();
        }
      } else if (call.method == "deleteSecret") {
        secrets.erase(key);
        r->success();
      } else {
        r->notImplemented();
      }
    });
  }
  std::size_t heldWrites() const { return held_.size(); }
  void answerHeldWrites() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& r : held) r->success();
  }
  std::map<std::string, std::string> secrets;
  bool failing = false;
  bool holdWrites = false;

 private:
  velmora::channels::MethodChannel channel_;
  std::vector<std::unique_ptr<velmora::channels::MethodResult>> held_;
};

}  // namespace testing_support
