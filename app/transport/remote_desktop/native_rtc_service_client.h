#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "transport/remote_desktop/native_rtc_lease.h"
#include "transport/remote_desktop/native_rtc_transport.h"

namespace velmora {
class Clock;
}  // namespace velmora

namespace velmora::native_rtc {

// The remote service's pipe is held by another client: never followed by the app's own host.
class NativeRtcServiceBusy : public std::runtime_error {
 public:
  NativeRtcServiceBusy() : std::runtime_error("NativeRtc service is busy") {}
};

// The remote service does not run or refused the start: the app may start the host itself.
class NativeRtcServiceUnavailable : public std::runtime_error {
 public:
  NativeRtcServiceUnavailable() : std::runtime_error("NativeRtc service is unavailable") {}
};

// The host's output as the window host relays it: byte chunks not aligned to lines. Lines end at
// "\n" (one "\r" before it is dropped); a line that is not UTF-8, or longer than the limit, is
// dropped alone and named to `dropped` ("not_utf8", "too_long"); empty lines are skipped.
class NativeRtcServiceLines {
 public:
  static constexpr size_t kMaxLineBytes = LineSplitter::kMaxLineBytes;

  explicit NativeRtcServiceLines(std::function<void(const char* why)> dropped = {}) : dropped_(std::move(dropped)) {}
  std::vector<std::string> feed(std::string_view bytes);
  // The text after the last line end as a last line, or none.
  std::optional<std::string> finish();

 private:
  std::optional<std::string> complete(std::string line, bool overLong);

  std::function<void(const char*)> dropped_;
  std::string buffer_;
  bool overLong_ = false;  // the current line passed the limit: the rest of it is skipped
};

// The app's side of the window host's bridge to the remote service, which starts the host
// program in the console session with system rights and relays its lines.
class NativeRtcServiceClient {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/native_rtc_service";
  static constexpr int kStatusAttempts = 5;
  static constexpr std::chrono::milliseconds kStatusWait{250};

  // `clock` times the waits between status polls; null: the process clock.
  explicit NativeRtcServiceClient(channels::BinaryMessenger& messenger, Clock* clock = nullptr);
  ~NativeRtcServiceClient();
  NativeRtcServiceClient(const NativeRtcServiceClient&) = delete;
  NativeRtcServiceClient& operator=(const NativeRtcServiceClient&) = delete;

  // Polls "status" until the service is ready, then asks it to start the host for the lease's
  // session and hands back the relay as a transport, which from then on takes the channel's
  // calls. Throws NativeRtcServiceBusy (busy on every poll, or on the start),
  // NativeRtcServiceUnavailable (not ready after the polls, or the start refused), or the
  // channel's own error for any other status failure.
  QCoro::Task<std::unique_ptr<NativeRtcTransport>> start(NativeRtcLease lease);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Clock& clock_;
};

}  // namespace velmora::native_rtc
