#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include <QObject>
#include <QSocketNotifier>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "platform/seqpacket.h"

namespace velmora::host {

inline constexpr const char* kNativeRtcServiceChannel = "com.velmora.desktop/native_rtc_service";
inline constexpr const char* kRemoteServiceSocket = "/run/OrvaneRemoteService/OrvaneRemoteServiceV1";

struct NativeRtcServiceOptions {
  std::string socketPath = kRemoteServiceSocket;
  // The service runs as root; a socket served by anyone else is not the service.
  uid_t serviceUid = 0;
  // seat0's active session when its id is decimal; the default asks logind on the system bus.
  std::function<std::optional<uint32_t>()> consoleSession;
  std::chrono::milliseconds busyRetry{2000};
  std::chrono::milliseconds writeLimit{2000};
  std::chrono::milliseconds startReplyLimit{3000};
  // SO_SNDBUF of the session's socket; 0 keeps the system's.
  int sendBufferBytes = 0;
};

// The end of an exit notice: the zero byte, "host_exit " and a 32-bit decimal, nothing else.
std::optional<int64_t> parseHostExitNotice(std::string_view message);

// The window host's client of the remote service: `status`, `start`, `write` and `stop` on
// com.velmora.desktop/native_rtc_service; the host's output comes back as `native_output` and
// the session's end as one `native_exit`. Socket work runs on a worker thread in call order
// (the UI thread never waits on the service), and one reader thread per session hands each
// message to the UI thread with its session's generation, so a stopped session's output falls
// on the floor.
class NativeRtcServiceBridge : public QObject {
  Q_OBJECT
 public:
  explicit NativeRtcServiceBridge(channels::BinaryMessenger& messenger, NativeRtcServiceOptions options = {});
  ~NativeRtcServiceBridge() override;

  uint64_t generation() const { return generation_.load(); }

 private:
  struct Job;
  class Worker;
  struct Posted;

  void handle(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);
  void deliver(uint64_t generation, std::shared_ptr<Posted> value);
  void cancelPending();
  void drainCancel();

  // Worker side.
  struct Connection;
  Connection exchange(std::string_view request, std::size_t replyLimit, std::chrono::milliseconds replyWait);
  void runStatus(std::shared_ptr<channels::MethodResult> result);
  void runStart(uint64_t generation, std::string url, std::string token,
                std::shared_ptr<channels::MethodResult> result);
  void runWrite(std::string line, std::shared_ptr<channels::MethodResult> result);
  void runStop(std::shared_ptr<channels::MethodResult> result);
  void stopSession();
  void readSession(uint64_t generation, bool exitNotices);
  void answer(std::shared_ptr<channels::MethodResult> result, std::function<void(channels::MethodResult&)> how);
  // Hands work to the UI thread: queued under a lock of ours and woken through an eventfd, so
  // every hand-off is one the thread checker sees too.
  void postToUi(std::function<void()> work);
  void runPosted();

  NativeRtcServiceOptions options_;
  channels::MethodChannel channel_;
  std::atomic<uint64_t> generation_{0};
  int cancel_ = -1;  // eventfd: set by stop and start on the UI thread, cleared by their jobs
  std::mutex lock_;  // the session's socket and the stopping flag
  std::shared_ptr<platform::SeqpacketSocket> socket_;
  bool stopping_ = false;
  int sessionStop_ = -1;  // eventfd that wakes the reader
  std::thread reader_;
  std::mutex postedLock_;
  std::deque<std::function<void()>> posted_;
  int postedWake_ = -1;
  std::unique_ptr<QSocketNotifier> postedNotifier_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace velmora::host
