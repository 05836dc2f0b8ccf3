#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channels/binary_messenger.h"

namespace velmora::host {

inline constexpr const char* kMediaPreviewChannel = "com.velmora.desktop/media_preview";
inline constexpr const char* kPreviewWindowName = "VelmoraNativeMediaPreview";

// What a preview window shows when it cannot play.
inline constexpr const char* kPreviewUnavailableText = "媒体播放组件不可用，请安装 GStreamer 播放插件。";
inline constexpr const char* kPreviewDecoderText = "系统缺少可播放此文件的解码器，或不支持此封装格式。";
inline constexpr const char* kPreviewStreamText = "系统播放器无法读取媒体流，可下载后打开。";
inline constexpr const char* kPreviewTimeoutText = "连接媒体源超时，可下载后打开。";
inline constexpr const char* kPreviewDownloadText = "下载并用本地播放器打开";

struct MediaPreviewOptions {
  // Monotonic milliseconds, read by every window's open time-out and seek hold-off; the
  // steady clock when empty.
  std::function<std::int64_t()> nowMs;
  // The GStreamer element that plays a URI.
  std::string playerElement = "playbin";
};

// The handler of "com.velmora.desktop/media_preview": `open` plays the app's loopback stream in
// a window of its own (at most six at once) and reports "closed", "download" or "failed" with
// the preview id; `attachPlayerJob` binds the player program's process to this component's
// player job, which kills it with its process group when the component goes. Windows destroyed
// with the component report nothing.
class WinMediaPreview {
 public:
  static constexpr std::size_t kMaxPreviews = 6;
  static constexpr std::int64_t kOpenTimeoutMs = 20000;
  static constexpr std::int64_t kSeekHoldMs = 2000;
  static constexpr int kRefreshPeriodMs = 200;

  explicit WinMediaPreview(channels::BinaryMessenger& messenger, MediaPreviewOptions options = {});
  ~WinMediaPreview();
  WinMediaPreview(const WinMediaPreview&) = delete;
  WinMediaPreview& operator=(const WinMediaPreview&) = delete;

  // Previews not yet reported gone (a destroyed window counts until its report is handled).
  std::size_t openPreviews() const;
  // Players attached through "attachPlayerJob" whose process groups still have members.
  std::size_t attachedPlayers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::host
