#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QImage>

class QObject;

namespace velmora::host {

// What the engine tells its preview window, numbered as the window host's preview protocol
// numbers them; `frame` says a new picture waits in `frame()`.
enum class EngineEvent { error = 5, loadedMetadata = 10, canPlay = 14, seeked = 17, ended = 19, frame = 1000 };
// The error parameter: the stream could not be decoded (no demuxer or decoder, unknown type);
// anything else failed reading the stream.
inline constexpr int kEngineErrorDecode = 3;
inline constexpr int kEngineErrorStream = 2;
// Beyond the window's own 20-s rule, so that a silent source times out by that rule.
inline constexpr unsigned kSourceTimeoutSeconds = 30;

// One stream played by GStreamer: `playbin` with its video into an appsink (BGRx frames kept
// for painting) and its sound to the sound server when one answers, else to a clocked fake
// sink so that preroll never waits for a device. Plays as soon as it can.
//
// Every call is made on the UI thread. Events come from the streaming threads, posted through
// `context`'s event queue to `listener` on the UI thread; `stop()` closes that road before the
// pipeline goes to NULL, so nothing reaches the listener once it has returned.
class MediaPreviewEngine {
 public:
  using Listener = std::function<void(EngineEvent event, int param)>;

  MediaPreviewEngine(QObject* context, Listener listener);
  ~MediaPreviewEngine();
  MediaPreviewEngine(const MediaPreviewEngine&) = delete;
  MediaPreviewEngine& operator=(const MediaPreviewEngine&) = delete;

  // False when GStreamer, the player element or the appsink is missing, or the pipeline
  // refuses to start; the engine is then stopped.
  bool start(const std::string& url, const std::string& playerElement = "playbin");
  // Safe more than once.
  void stop();

  // Seconds; NaN while unknown (or not finite and positive).
  double duration() const;
  double currentTime() const;
  bool paused() const;
  bool ended() const;
  void play();
  void pause();
  void seek(double seconds);
  void setVolume(double volume);  // 0..1
  QImage frame() const;

  // Pipelines made by engines and not yet finalised, in this process.
  static int livePipelines();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  bool playing_ = false;
};

}  // namespace velmora::host
