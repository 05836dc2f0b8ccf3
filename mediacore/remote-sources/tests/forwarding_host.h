#pragma once
// A host transport that performs every request over the native route, as a host program would:
// what goes through the host road must come out as it does natively.

#include <atomic>
#include <utility>

#include "zandrel/remote_sources/http.h"

namespace zandrel::remote::testing_hosts {

class ForwardingHost : public HostTransport {
 public:
  explicit ForwardingHost(RequestTransport native) : native_(std::move(native)) {}
  void send(SourceRequest request, SendCompletion complete) override {
    ++forwarded;
    send_request(std::move(request), native_,
                 [complete = std::move(complete)](Outcome<SourceResponse> r) { complete(std::move(r)); });
  }
  std::atomic<int> forwarded{0};

 private:
  RequestTransport native_;
};

}  // namespace zandrel::remote::testing_hosts
