#pragma once

// An HTTP/1.1 reply read as its bytes arrive from a connection of the client's own: interim
// (1xx) answers skipped, then the head, then a body delimited by its Content-Length, by chunks,
// or by the end of the connection. Strict about framing, bounded in every part it keeps; the
// bytes come from the network and are not trusted.

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

namespace velmora {

class HttpReplyReader {
 public:
  struct Limits {
    qsizetype maxHeadBytes = 64 * 1024;  // all heads, interim ones included, and the trailers
    int maxHeaders = 100;                // field lines of one head (or of the trailers)
    qint64 maxBodyBytes = 8 * 1024 * 1024;
    qsizetype maxChunkLineBytes = 4096;  // a chunk's size line with its extensions
  };
  enum class Error {
    none,
    malformed,   // not an HTTP/1.1 reply, or its framing is ambiguous
    tooLarge,    // the head or the body beyond its limit
    endedEarly,  // the connection ended before the reply did
  };
  enum class Framing { none, length, chunked, close };

  explicit HttpReplyReader(Limits limits);

  // The next bytes of the connection. Bytes after a complete reply, or after an error, are
  // ignored.
  void feed(QByteArrayView bytes);
  // The connection ended: completes a body delimited by it, fails a reply not yet whole.
  void end();

  bool headDone() const { return headDone_; }
  bool complete() const { return complete_; }
  bool failed() const { return error_ != Error::none; }
  Error error() const { return error_; }
  const QString& errorText() const { return errorText_; }

  // Of the final head (valid once headDone()).
  int status() const { return status_; }
  Framing framing() const { return framing_; }
  // Field names in lower case, values without surrounding blanks, in arrival order.
  const std::vector<std::pair<QByteArray, QByteArray>>& headers() const { return headers_; }
  std::optional<QByteArray> header(QByteArrayView lowerName) const;
  // The body read so far; whole once complete(). Never larger than the body limit.
  const QByteArray& body() const { return body_; }

 private:
  enum class Stage { statusLine, fields, body, chunkSize, chunkData, chunkDataEnd, trailers, done };

  void fail(Error error, QString text);
  // The next CRLF-ended line (without its CRLF), or nothing while it is incomplete or bad.
  std::optional<QByteArrayView> takeLine(qsizetype limit, const char* what);
  bool readStatusLine(QByteArrayView line);
  bool readField(QByteArrayView line, bool trailer);
  bool endHead();
  void appendBody(QByteArrayView bytes);

  Limits limits_;
  QByteArray buffer_;      // bytes not yet taken, from pos_
  qsizetype pos_ = 0;      // the first byte not yet taken
  qsizetype scanned_ = 0;  // bytes after pos_ known to hold no line end
  Stage stage_ = Stage::statusLine;
  qsizetype headBytes_ = 0;
  int fieldCount_ = 0;
  bool headDone_ = false;
  bool complete_ = false;
  Error error_ = Error::none;
  QString errorText_;
  int status_ = 0;
  bool http10_ = false;
  Framing framing_ = Framing::none;
  std::optional<qint64> length_;
  bool sawTransferEncoding_ = false;
  QByteArray transferCodings_;  // every Transfer-Encoding value, joined by commas
  qint64 left_ = 0;             // of the length, or of the current chunk
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  QByteArray body_;
};

}  // namespace velmora
