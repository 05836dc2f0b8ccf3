#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "core/async.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

class Clock;
class ClockTimer;

// Watches the first seconds of one viewer start: notes which codec the viewer negotiated, gives
// the first frame 8 s once HEVC is negotiated, and turns codec errors, a silent start and a
// failed host encoder into a failure that names the fallback to restart with. Not every
// machine that claims HEVC really decodes or encodes it.
class DesktopCodecStartup {
 public:
  static constexpr std::chrono::milliseconds kFirstFrameLimit{8000};

  // `videoCodec` and `colorDepth` are the M1_VIDEO_CODEC and M1_COLOR_DEPTH values the viewer
  // got; `fallbackUsed`: this start already restarts with a fallback. Null clock: the process's.
  DesktopCodecStartup(QString videoCodec, QString colorDepth, bool fallbackUsed, Clock* clock = nullptr);
  ~DesktopCodecStartup();
  DesktopCodecStartup(const DesktopCodecStartup&) = delete;
  DesktopCodecStartup& operator=(const DesktopCodecStartup&) = delete;

  // One diagnostic line of the viewer connection.
  void record(const std::string& line);
  // The first frame was shown or the window closed: only codec notes and health reports count
  // from now on.
  void finish();
  // The program ended: after HEVC was negotiated and before the first frame, that decides the
  // failure. The decided failure, if any.
  std::optional<DesktopRemoteFailure> failureForExit();
  // The failure for a broken host encoder; H.264 is offered only where plain HEVC was running.
  DesktopRemoteFailure onHostEncoderFailure() const;

  // Completed once a failure is decided.
  const Completer<>& done() const { return done_; }
  const std::optional<DesktopRemoteFailure>& failure() const { return failure_; }
  // The latest health failure the viewer reported.
  const std::optional<DesktopRemoteFailure>& healthFailure() const { return healthFailure_; }
  bool finished() const { return finished_; }

 private:
  enum class Negotiated { hevc, main10 };

  void decide(const std::string& reason);
  void cancelTimer();

  QString videoCodec_;
  QString colorDepth_;
  bool fallbackUsed_;
  Clock& clock_;
  Completer<> done_;
  std::optional<DesktopRemoteFailure> failure_;
  std::optional<DesktopRemoteFailure> healthFailure_;
  std::unique_ptr<ClockTimer> firstFrameTimer_;
  std::optional<Negotiated> negotiated_;
  bool finished_ = false;
};

}  // namespace velmora
