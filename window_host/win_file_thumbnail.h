#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>

#include "channels/binary_messenger.h"

namespace velmora::host {

inline constexpr const char* kFileThumbnailChannel = "com.velmora.desktop/file_thumbnail";

// What the worker thread makes of one path (empty bytes: nothing). Blocking; called on the
// component's worker only, one call at a time.
class ThumbnailMaker {
 public:
  virtual ~ThumbnailMaker() = default;
  // A JPEG of at most 65,536 bytes whose longer side is at most 240 pixels.
  virtual QByteArray generate(const std::string& path) = 0;
  // A PNG (32-bit with alpha) whose longer side is at most 4096 pixels, of at most 72 MiB.
  virtual QByteArray decodeImage(const std::string& path) = 0;
};

// The desktop's own thumbnails, in order: the freedesktop thumbnail cache ($XDG_CACHE_HOME/
// thumbnails/large, then normal) when its entry names this file and modification time; images
// by their content (Qt's readers, libheif for HEIC/HEIF); the first decodable video frame
// (FFmpeg, software decoding). Never a type icon. Files open through the files layer: no link,
// only regular files, a FIFO is never opened.
std::shared_ptr<ThumbnailMaker> makeDesktopThumbnailMaker();

inline constexpr qint64 kMaxDecodedPngBytes = 75'497'472;  // 72 MiB
inline constexpr int kMaxDecodedSide = 4096;

// The handler of "com.velmora.desktop/file_thumbnail": "generate" and "decodeImage" run on one
// worker thread in the order received and are answered on the UI thread in that order; a call
// while four are pending, or without a text argument, is answered null at once. Destroying the
// component answers every pending call null; a job already taken finishes and is dropped.
class WinFileThumbnail {
 public:
  static constexpr std::size_t kMaxPending = 4;
  static constexpr std::size_t kMaxPathBytes = 32768;

  explicit WinFileThumbnail(channels::BinaryMessenger& messenger, std::shared_ptr<ThumbnailMaker> maker = nullptr);
  ~WinFileThumbnail();
  WinFileThumbnail(const WinFileThumbnail&) = delete;
  WinFileThumbnail& operator=(const WinFileThumbnail&) = delete;

  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::host
