// The window host's thumbnail maker: the desktop's thumbnail cache, image decoders and the
// first video frame, each bounded in what it may allocate.
#include <cerrno>
#include <libheif/heif.h>
#include <memory>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QUrl>

#include "data/thumbnails/thumbnail_image.h"
#include "files/linux_archive_file.h"
#include "win_file_thumbnail.h"

namespace velmora::host {

namespace {

// Pictures beyond this are refused by every decoder here (4 bytes a pixel when decoded).
constexpr qint64 kMaxPixels = 64'000'000;
constexpr qint64 kMaxImageFileBytes = 512ll * 1024 * 1024;
constexpr int kMaxVideoPackets = 2000;

// The freedesktop thumbnail of the file, when its entry names this URI and modification time.
std::optional<QImage> desktopCacheThumbnail(const std::string& path, std::int64_t modifiedSeconds) {
  QString base = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!base.startsWith(u'/')) base = qEnvironmentVariable("HOME") + QStringLiteral("/.cache");
  const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded();
  const QString name = QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) + ".png";
  for (const char* size : {"large", "normal"}) {
    const std::string candidate = (base + "/thumbnails/" + size + "/" + name).toStdString();
    const std::optional<QByteArray> bytes = readRegularFile(candidate, 4 * 1024 * 1024);
    if (!bytes) continue;
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAllocationLimit(64);
    const QSize s = reader.size();
    if (s.width() <= 0 || s.height() <= 0 || s.width() > 1024 || s.height() > 1024) continue;
    // The reader's own text lookup splits keys at ':'; the decoded image keeps them whole.
    QImage image;
    if (!reader.read(&image) || image.isNull()) continue;
    if (image.text("Thumb::URI").toUtf8() != uri) continue;
    if (image.text("Thumb::MTime") != QString::number(modifiedSeconds)) continue;
    return image;
  }
  return std::nullopt;
}

bool looksLikeHeif(const QByteArray& head) {
  if (head.size() < 12) return false;
  const heif_filetype_result kind =
      heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<int>(head.size()));
  return kind == heif_filetype_yes_supported || kind == heif_filetype_maybe;
}

std::optional<QImage> decodeHeif(const QByteArray& bytes) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  if (!context) return std::nullopt;
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), static_cast<size_t>(bytes.size()),
                                                 nullptr)
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, heif_image_handle_release);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (width <= 0 || height <= 0 || static_cast<qint64>(width) * height > kMaxPixels) return std::nullopt;
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return std::nullopt;
  QImage wrapped(plane, width, height, stride, QImage::Format_RGBA8888);
  return wrapped.copy();  // the copy owns its pixels; the decoder's go with `image`
}

// The first bytes of a regular file opened without links, or nothing.
std::optional<QByteArray> headOf(const std::string& path, qsizetype bytes) {
  try {
    auto file = LinuxArchiveFile::open(path, false);
    if (!file || file->isDirectory()) return std::nullopt;
    QByteArray head(bytes, Qt::Uninitialized);
    ssize_t n = 0;
    do {
      n = ::read(file->descriptor(), head.data(), static_cast<std::size_t>(bytes));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    head.truncate(n);
    return head;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether a decoder here knows the picture format by its first bytes, so that a video is
// never read whole just to be refused as a picture.
bool looksLikePicture(const QByteArray& head) {
  if (looksLikeHeif(head.left(64))) return true;
  QBuffer buffer;
  buffer.setData(head);
  buffer.open(QIODevice::ReadOnly);
  return !QImageReader::imageFormat(&buffer).isEmpty();
}

// Picture bytes of a regular file opened without links; nothing for anything else.
std::optional<QImage> decodePicture(const std::string& path, std::optional<QSize> scaleFor) {
  const std::optional<QByteArray> head = headOf(path, 4096);
  if (!head || !looksLikePicture(*head)) return std::nullopt;
  const std::optional<QByteArray> bytes = readRegularFile(path, kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  if (looksLikeHeif(bytes->left(64))) return decodeHeif(*bytes);
  std::optional<QSize> scaleTo;
  if (scaleFor) {
    QBuffer probe;
    probe.setData(*bytes);
    probe.open(QIODevice::ReadOnly);
    QImageReader info(&probe);
    info.setDecideFormatFromContent(true);
    if (info.size().isValid()) scaleTo = thumbnailSizeFor(info.size(), std::max(scaleFor->width(), scaleFor->height()));
  }
  return decodeImageBytes(*bytes, kMaxPixels, scaleTo);
}

// ---- Video: the first decodable frame, read from the verified descriptor ----

struct FdSource {
  int fd;
  std::int64_t size;
  std::int64_t position = 0;
};

int readPacket(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<FdSource*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(source->fd, buffer, static_cast<size_t>(size), source->position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    source->position += n;
    return static_cast<int>(n);
  }
}

int64_t seekPacket(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<FdSource*>(opaque);
  if (whence == AVSEEK_SIZE) return source->size;
  whence &= ~AVSEEK_FORCE;
  std::int64_t target = offset;
  if (whence == SEEK_CUR) target = source->position + offset;
  if (whence == SEEK_END) target = source->size + offset;
  if (target < 0) return AVERROR(EINVAL);
  source->position = target;
  return target;
}

std::optional<QImage> firstVideoFrame(const std::string& path) {
  std::unique_ptr<LinuxArchiveFile> file;
  try {
    file = LinuxArchiveFile::open(path, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!file || file->isDirectory()) return std::nullopt;
  FdSource source{file->descriptor(), file->stamp().size};

  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (!buffer) return std::nullopt;
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &source, readPacket, nullptr, seekPacket);
  if (!io) {
    av_free(buffer);
    return std::nullopt;
  }
  struct Cleanup {
    AVIOContext* io;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = nullptr;
    ~Cleanup() {
      sws_freeContext(scaler);
      av_frame_free(&frame);
      av_packet_free(&packet);
      avcodec_free_context(&codec);
      avformat_close_input(&format);
      if (io) av_freep(&io->buffer);
      avio_context_free(&io);
    }
  } c{io};
  if (!c.packet || !c.frame) return std::nullopt;
  c.format = avformat_alloc_context();
  if (!c.format) return std::nullopt;
  c.format->pb = io;
  c.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&c.format, nullptr, nullptr, nullptr) < 0) return std::nullopt;  // frees format on failure
  if (avformat_find_stream_info(c.format, nullptr) < 0) return std::nullopt;
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(c.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return std::nullopt;
  c.codec = avcodec_alloc_context3(decoder);
  if (!c.codec || avcodec_parameters_to_context(c.codec, c.format->streams[stream]->codecpar) < 0) return std::nullopt;
  c.codec->max_pixels = kMaxPixels;
  c.codec->thread_count = 2;
  if (avcodec_open2(c.codec, decoder, nullptr) < 0) return std::nullopt;

  bool got = false;
  bool flushed = false;
  for (int packets = 0; !got && packets < kMaxVideoPackets;) {
    if (!flushed) {
      const int read = av_read_frame(c.format, c.packet);
      if (read < 0) {
        avcodec_send_packet(c.codec, nullptr);  // drain what the decoder holds
        flushed = true;
      } else {
        if (c.packet->stream_index == stream) {
          ++packets;
          avcodec_send_packet(c.codec, c.packet);
        }
        av_packet_unref(c.packet);
      }
    }
    const int received = avcodec_receive_frame(c.codec, c.frame);
    if (received == 0)
      got = true;
    else if (received == AVERROR_EOF || (flushed && received != AVERROR(EAGAIN)))
      break;
    else if (flushed && received == AVERROR(EAGAIN))
      break;
  }
  if (!got || c.frame->width <= 0 || c.frame->height <= 0) return std::nullopt;
  // Straight to the thumbnail's size in one pass (area filter), 24-bit RGB.
  const QSize target = thumbnailSizeFor(QSize(c.frame->width, c.frame->height));
  c.scaler = sws_getContext(c.frame->width, c.frame->height, static_cast<AVPixelFormat>(c.frame->format),
                            target.width(), target.height(), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (!c.scaler) return std::nullopt;
  QImage image(target, QImage::Format_RGB888);
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
  if (sws_scale(c.scaler, c.frame->data, c.frame->linesize, 0, c.frame->height, planes, strides) <= 0) {
    return std::nullopt;
  }
  return image;
}

class DesktopThumbnailMaker : public ThumbnailMaker {
 public:
  QByteArray generate(const std::string& path) override {
    FileIdentityStamp stamp;
    try {
      stamp = LinuxArchiveFile::pathStamp(path, false);  // regular file, no link, never opened
    } catch (const std::exception&) {
      return {};
    }
    if (auto cached = desktopCacheThumbnail(path, stamp.modified)) {
      if (auto bytes = thumbnailOf(*cached, kHostJpegQualities)) return *bytes;
    }
    if (auto picture = decodePicture(path, QSize(kThumbnailSide, kThumbnailSide))) {
      if (auto bytes = thumbnailOf(*picture, kHostJpegQualities)) return *bytes;
      return {};
    }
    if (auto frame = firstVideoFrame(path)) {
      if (auto bytes = thumbnailOf(*frame, kHostJpegQualities)) return *bytes;
    }
    return {};
  }

  QByteArray decodeImage(const std::string& path) override {
    std::optional<QImage> picture = decodePicture(path, std::nullopt);
    if (!picture) return {};
    const QSize target = thumbnailSizeFor(picture->size(), kMaxDecodedSide);
    QImage image = target == picture->size() ? picture->convertToFormat(QImage::Format_ARGB32)
                                             : picture->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                                   .convertToFormat(QImage::Format_ARGB32);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(image)) return {};
    if (out.data().isEmpty() || out.data().size() > kMaxDecodedPngBytes) return {};
    return out.data();
  }
};

}  // namespace

std::shared_ptr<ThumbnailMaker> makeDesktopThumbnailMaker() { return std::make_shared<DesktopThumbnailMaker>(); }

}  // namespace velmora::host
