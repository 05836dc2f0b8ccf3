#include "media_preview_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/missing-plugins.h>
#include <gst/video/video.h>
#include <limits>
#include <mutex>
#include <utility>

#include <QObject>
#include <QtEndian>

#include "process_memory.h"

namespace velmora::host {

namespace {

std::atomic<int> gLivePipelines{0};

bool gstreamerReady() {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }();
  return ready;
}

// An owned reference: the sound server's sink when it alone reaches PAUSED (it connects on the
// way), else a fake sink on the pipeline's clock. The default sink would stall preroll on a
// machine without a sound device.
GstElement* makeSoundSink() {
  if (GstElement* pulse = gst_element_factory_make("pulsesink", nullptr)) {
    gst_object_ref_sink(pulse);
    const bool answers = gst_element_set_state(pulse, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(pulse, GST_STATE_NULL);
    if (answers) return pulse;
    gst_object_unref(pulse);
  }
  GstElement* fake = gst_element_factory_make("fakesink", nullptr);
  if (!fake) return nullptr;
  gst_object_ref_sink(fake);
  g_object_set(fake, "sync", TRUE, nullptr);
  return fake;
}

double seconds(gint64 nanoseconds) { return static_cast<double>(nanoseconds) / GST_SECOND; }

}  // namespace

struct MediaPreviewEngine::Shared : std::enable_shared_from_this<Shared> {
  // Guards `open` and `context`: a streaming thread posts only while the road is open.
  std::mutex mutex;
  bool open = false;
  QObject* context = nullptr;
  Listener listener;               // UI thread only
  GstElement* pipeline = nullptr;  // UI thread only
  std::atomic<bool> failed{false};
  std::atomic<bool> prerolled{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> framePending{false};
  mutable std::mutex frameMutex;
  QImage frame;

  void post(EngineEvent event, int param) {
    std::lock_guard lock(mutex);
    if (!open) return;
    QMetaObject::invokeMethod(
        context,
        [self = shared_from_this(), event, param] {
          if (event == EngineEvent::frame) self->framePending = false;
          bool deliver;
          {
            std::lock_guard lock(self->mutex);
            deliver = self->open;
          }
          if (deliver && self->listener) self->listener(event, param);
        },
        Qt::QueuedConnection);
  }

  void fail(int code) {
    if (!failed.exchange(true)) post(EngineEvent::error, code);
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    Shared* self = static_cast<std::shared_ptr<Shared>*>(data)->get();
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // A stream that no demuxer or decoder here understands reads as "no decoder"; a
        // generic stream failure or any resource or core error as a failed read.
        const bool decode = error && error->domain == GST_STREAM_ERROR && error->code != GST_STREAM_ERROR_FAILED;
        if (error) g_error_free(error);
        self->fail(decode ? kEngineErrorDecode : kEngineErrorStream);
        break;
      }
      case GST_MESSAGE_ELEMENT:
        if (gst_is_missing_plugin_message(message)) self->fail(kEngineErrorDecode);
        break;
      case GST_MESSAGE_DURATION_CHANGED:
        self->post(EngineEvent::loadedMetadata, 0);
        break;
      case GST_MESSAGE_ASYNC_DONE:
        // Only the pipeline's own reaches the bus: the first ends preroll, later ones end a
        // flushing seek (or the re-preroll of a pause).
        if (!self->prerolled.exchange(true)) {
          self->post(EngineEvent::loadedMetadata, 0);
          self->post(EngineEvent::canPlay, 0);
        } else {
          self->post(EngineEvent::seeked, 0);
        }
        break;
      case GST_MESSAGE_EOS:
        self->ended = true;
        self->post(EngineEvent::ended, 0);
        break;
      default:
        break;
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    static_cast<std::shared_ptr<Shared>*>(data)->get()->show(gst_app_sink_pull_sample(sink));
    return GST_FLOW_OK;
  }

  // The picture a pause or a seek while paused stops at comes as the sink's preroll, never as a
  // sample: without it the window would keep the picture from before the seek.
  static GstFlowReturn onPreroll(GstAppSink* sink, gpointer data) {
    static_cast<std::shared_ptr<Shared>*>(data)->get()->show(gst_app_sink_pull_preroll(sink));
    return GST_FLOW_OK;
  }

  void show(GstSample* sample) {
    if (!sample) return;
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoFrame mapped;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
      QImage picture(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0)), GST_VIDEO_FRAME_WIDTH(&mapped),
                     GST_VIDEO_FRAME_HEIGHT(&mapped), GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0), QImage::Format_RGB32);
      QImage copy = picture.copy();
      gst_video_frame_unmap(&mapped);
      {
        std::lock_guard lock(frameMutex);
        frame = std::move(copy);
      }
      // One wake-up at a time: the window paints the newest picture whenever it gets to it.
      if (!framePending.exchange(true)) post(EngineEvent::frame, 0);
    }
    gst_sample_unref(sample);
  }

  static void onSourceSetup(GstElement*, GstElement* source, gpointer) {
    GObjectClass* kind = G_OBJECT_GET_CLASS(source);
    if (g_object_class_find_property(kind, "timeout")) g_object_set(source, "timeout", kSourceTimeoutSeconds, nullptr);
    // The stream comes from the loopback server alone, never from where it might point.
    if (g_object_class_find_property(kind, "automatic-redirect")) {
      g_object_set(source, "automatic-redirect", FALSE, nullptr);
    }
  }
};

MediaPreviewEngine::MediaPreviewEngine(QObject* context, Listener listener) : shared_(std::make_shared<Shared>()) {
  shared_->context = context;
  shared_->listener = std::move(listener);
}

MediaPreviewEngine::~MediaPreviewEngine() { stop(); }

int MediaPreviewEngine::livePipelines() { return gLivePipelines.load(); }

bool MediaPreviewEngine::start(const std::string& url, const std::string& playerElement) {
  stop();
  if (!gstreamerReady()) return false;
  GstElement* pipeline = gst_element_factory_make(playerElement.c_str(), nullptr);
  if (!pipeline) return false;
  gst_object_ref_sink(pipeline);
  ++gLivePipelines;
  g_object_weak_ref(
      G_OBJECT(pipeline), [](gpointer, GObject*) { --gLivePipelines; }, nullptr);
  shared_->pipeline = pipeline;
  GObjectClass* kind = G_OBJECT_GET_CLASS(pipeline);
  GstElement* video = gst_element_factory_make("appsink", nullptr);
  GstElement* sound = makeSoundSink();
  if (!video || !sound || !g_object_class_find_property(kind, "uri") ||
      !g_object_class_find_property(kind, "video-sink") || !g_object_class_find_property(kind, "audio-sink")) {
    if (video) gst_object_unref(gst_object_ref_sink(video));
    if (sound) gst_object_unref(sound);
    stop();
    return false;
  }
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                      Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "BGRx" : "xRGB", nullptr);
  g_object_set(video, "caps", caps, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &Shared::onSample;
  callbacks.new_preroll = &Shared::onPreroll;
  gst_app_sink_set_callbacks(GST_APP_SINK(video), &callbacks, new std::shared_ptr<Shared>(shared_),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_object_set(pipeline, "uri", url.c_str(), "video-sink", video, "audio-sink", sound, nullptr);
  gst_object_unref(sound);
  g_signal_connect(pipeline, "source-setup", G_CALLBACK(&Shared::onSourceSetup), nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, &Shared::onBusMessage, new std::shared_ptr<Shared>(shared_),
                           [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  gst_object_unref(bus);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->open = true;
  }
  playing_ = true;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    stop();
    return false;
  }
  return true;
}

void MediaPreviewEngine::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->open = false;
  }
  playing_ = false;
  GstElement* pipeline = std::exchange(shared_->pipeline, nullptr);
  if (!pipeline) return;
  // Joins every streaming thread of the pipeline; with the road closed first, none of them
  // can post anything while it ends.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  // The decoders' pictures and the streaming threads' buffers are free now; most of a
  // preview's memory would otherwise stay with the process.
  returnFreedMemory();
}

double MediaPreviewEngine::duration() const {
  gint64 value = 0;
  if (!shared_->pipeline || !gst_element_query_duration(shared_->pipeline, GST_FORMAT_TIME, &value) || value <= 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return seconds(value);
}

double MediaPreviewEngine::currentTime() const {
  gint64 value = 0;
  if (!shared_->pipeline || !gst_element_query_position(shared_->pipeline, GST_FORMAT_TIME, &value) || value < 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return seconds(value);
}

bool MediaPreviewEngine::paused() const { return !playing_; }

bool MediaPreviewEngine::ended() const { return shared_->ended.load(); }

void MediaPreviewEngine::play() {
  if (!shared_->pipeline) return;
  playing_ = true;
  gst_element_set_state(shared_->pipeline, GST_STATE_PLAYING);
}

void MediaPreviewEngine::pause() {
  if (!shared_->pipeline) return;
  playing_ = false;
  gst_element_set_state(shared_->pipeline, GST_STATE_PAUSED);
}

void MediaPreviewEngine::seek(double target) {
  if (!shared_->pipeline || !std::isfinite(target) || target < 0) return;
  shared_->ended = false;
  gst_element_seek_simple(shared_->pipeline, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                          static_cast<gint64>(target * GST_SECOND));
}

void MediaPreviewEngine::setVolume(double volume) {
  if (shared_->pipeline) g_object_set(shared_->pipeline, "volume", std::clamp(volume, 0.0, 1.0), nullptr);
}

QImage MediaPreviewEngine::frame() const {
  std::lock_guard lock(shared_->frameMutex);
  return shared_->frame;
}

}  // namespace velmora::host
