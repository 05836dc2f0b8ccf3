#pragma once

// The window host's remote permissions channel with capture and input granted, for app tests
// whose computer hosts remote sessions without a window host.
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"

namespace test_workspace {

class GrantedHostPermissions {
 public:
  explicit GrantedHostPermissions(velmora::channels::BinaryMessenger& hostSide)
      : channel_(hostSide, velmora::PlatformRemoteHostAdapter::kChannel) {
    using namespace velmora::channels;
    channel_.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      if (call.method != "capabilities") return result->success(EncodableValue(std::string()));
      EncodableMap map;
      map.emplace_back(EncodableValue("screenCapture"), EncodableValue(true));
      map.emplace_back(EncodableValue("accessibility"), EncodableValue(true));
      result->success(EncodableValue(std::move(map)));
    });
  }

 private:
  velmora::channels::MethodChannel channel_;
};

}  // namespace test_workspace
