#pragma once

// What the host program needs of its screen capture: the display list and switches (for
// display selection), the engine's video source and encoder formats, and the health the
// engine's watchdog reads.

#include <functional>
#include <memory>
#include <string>

#include "m1/engine.h"
#include "m1/host/display_controller.h"
#include "m1/media.h"

namespace m1::host {

class HostCapture : public DisplaySource {
 public:
  // False: no usable display ("host_capture_init_failed").
  virtual bool initialize() = 0;
  virtual std::shared_ptr<m1::VideoTrackSource> video_source() = 0;
  virtual std::unique_ptr<m1::VideoEncoderFactory> make_encoder_factory() = 0;
  // Null when there is no encoder whose first frame the watchdog could wait for.
  virtual std::shared_ptr<m1::DesktopEncoderHealth> encoder_health() = 0;
  virtual std::shared_ptr<m1::StaticDesktopVideo> static_video() = 0;
  // Called from the capture's thread after a plain switch and after a recovery. Before start.
  virtual void set_on_display_changed(std::function<void(const DisplayInfo&)> callback) = 0;
  virtual void set_ten_bit_requested(bool on) = 0;
  virtual bool recovery_timed_out() = 0;
  // A key frame is due (the link budget changed the picture's size or rate).
  virtual void refresh_now() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The capture of the X display named by $DISPLAY (or `display_name`).
std::unique_ptr<HostCapture> make_host_capture(std::shared_ptr<m1::QualityProfile> quality,
                                               const std::string& display_name = {});

}  // namespace m1::host
