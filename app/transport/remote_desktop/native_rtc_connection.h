#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QSslConfiguration>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "transport/remote_desktop/native_rtc_ice_request.h"
#include "transport/remote_desktop/native_rtc_lease.h"
#include "transport/remote_desktop/native_rtc_transport.h"

class QWebSocket;

namespace velmora {
class Clock;
class ClockTimer;
}  // namespace velmora

namespace velmora::native_rtc {

// Thrown by start when the session did not come up.
class NativeRtcStartError : public std::runtime_error {
 public:
  explicit NativeRtcStartError(NativeRtcStartFailure failure)
      : std::runtime_error(toString(failure)), failure_(failure) {}
  NativeRtcStartFailure failure() const { return failure_; }

 private:
  NativeRtcStartFailure failure_;
};

// One live session between the app and one native RTC program: the service's signalling socket
// for the session, kept open with back-off and relayed both ways to the program's lines, the
// ICE list written before the first round and renewed every 240 s, and "bye" both ways at the
// end. Diagnostics go to `log` and never carry the token, credentials, SDP or candidates.
class NativeRtcConnection : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kStartDeadline{12000};
  static constexpr std::chrono::milliseconds kIceRefresh{240000};
  static constexpr std::chrono::milliseconds kOpenLimit{6000};
  static constexpr std::chrono::milliseconds kPing{1000};
  static constexpr std::chrono::milliseconds kStepLimit{150};
  static constexpr int kMaxControlLength = 512;

  struct Options {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    Clock* clock = nullptr;  // null: the process clock
    std::function<void(const std::string&)> log;
  };

  // Waits until the socket is up with the ICE list written; otherwise closes and throws
  // NativeRtcStartError (accessLost, or signalingTimeout when nothing else was recorded).
  static QCoro::Task<std::unique_ptr<NativeRtcConnection>> start(std::unique_ptr<NativeRtcTransport> transport,
                                                                 NativeRtcLease lease, Options options);
  ~NativeRtcConnection() override;

  // Runs the closing sequence once; every call waits for the same run.
  QCoro::Task<void> close();
  // Writes "control 0 0 - " and the hex of the message. Throws std::logic_error "Invalid
  // NativeRtc control message" once closed, for an empty message or one over 512 characters.
  QCoro::Task<void> sendControl(QString message);
  // The program's exit code once everything has been cleaned up.
  QCoro::Task<int> exited();
  // True at the program's first "viewer_first_frame"; false once the program has ended, or the
  // connection is gone, without one.
  QCoro::Task<bool> firstFrameReached();
  std::optional<NativeRtcStartFailure> startFailure() const { return failure_; }
  bool remoteBye() const { return remoteBye_; }
  std::optional<int64_t> processId() const { return transport_->processId(); }

 signals:
  // A program line beginning with "peripheral\t".
  void peripheralEvent(const std::string& line);
  void firstFrame();

 private:
  NativeRtcConnection(std::unique_ptr<NativeRtcTransport> transport, NativeRtcLease lease, Options options);
  void log(const std::string& line) const;
  std::string elapsed() const;
  void onStdout(const std::string& line);
  void write(std::string line);
  void startAttempt();
  void onOpened();
  void maybeReady();
  void onMessage(const QString& text);
  void onSocketEnded(bool handshakeFailed);
  void endAttempt(const std::string& error);
  void loadInitialIce();
  QCoro::Task<void> runInitialIce();
  QCoro::Task<void> refresh(int attempt);
  void scheduleRefresh(std::chrono::milliseconds delay, int attempt);
  void accessLost(const char* line);
  void stopTimers();
  void sendSocketBye();
  QCoro::Task<void> runClose(Completer<> done);
  QCoro::Task<void> watchExit();

  std::unique_ptr<NativeRtcTransport> transport_;
  NativeRtcLease lease_;
  Options options_;
  Clock& clock_;
  QDateTime started_;
  NativeRtcIceRequest ice_;
  std::unique_ptr<ClockTimer> deadline_;
  std::unique_ptr<ClockTimer> openTimer_;
  std::unique_ptr<ClockTimer> pingTimer_;
  std::unique_ptr<ClockTimer> retryTimer_;
  std::unique_ptr<ClockTimer> refreshTimer_;
  QWebSocket* socket_ = nullptr;
  bool attemptConnected_ = false;
  bool socketOpen_ = false;
  bool attemptEnded_ = true;
  bool pongSeen_ = true;
  int attempt_ = 0;
  bool initialIceRunning_ = false;
  bool iceConfigured_ = false;
  bool mediaReported_ = false;
  bool everReady_ = false;
  bool closed_ = false;
  bool remoteBye_ = false;
  bool byeSent_ = false;
  int64_t generation_ = 0;
  std::optional<NativeRtcStartFailure> failure_;
  std::optional<Completer<>> ready_;
  bool readyResult_ = false;
  std::optional<Completer<>> closing_;
  Completer<> exited_;
  Completer<> firstFrame_;
  bool firstFrameShown_ = false;
  std::optional<int> exitCode_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::native_rtc
