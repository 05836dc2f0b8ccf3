#pragma once

#include <map>
#include <string>

#include "channels/argument_reader.h"
#include "channels/method_channel.h"

namespace testing_support {

// The window host's credential channel with the secrets held in memory, for app tests that
// are not about the keyring. `failing` answers every call with the store's read error.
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
        r->success();
      } else if (call.method == "deleteSecret") {
        secrets.erase(key);
        r->success();
      } else {
        r->notImplemented();
      }
    });
  }
  std::map<std::string, std::string> secrets;
  bool failing = false;

 private:
  velmora::channels::MethodChannel channel_;
};

}  // namespace testing_support
