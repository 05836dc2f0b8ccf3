#include "transport/http/http_reply_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/text.h"
#include "transport/http/http_head_rules.h"

namespace velmora {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

// Field values, reason phrases and chunk extensions: no control characters but the tab.
bool textChar(char c) { return text::isFieldValueByte(c); }

QByteArrayView trimmed(QByteArrayView text) {
  while (!text.isEmpty() && blank(text.front())) text = text.sliced(1);
  while (!text.isEmpty() && blank(text.back())) text.chop(1);
  return text;
}

}  // namespace

HttpReplyReader::HttpReplyReader(Limits limits) : limits_(limits) {}

std::optional<QByteArray> HttpReplyReader::header(QByteArrayView lowerName) const {
  for (const auto& [name, value] : headers_) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

void HttpReplyReader::fail(Error error, QString text) {
  error_ = error;
  errorText_ = std::move(text);
  stage_ = Stage::done;
  buffer_.clear();
  pos_ = scanned_ = 0;
}

std::optional<QByteArrayView> HttpReplyReader::takeLine(qsizetype limit, const char* what) {
  const qsizetype available = buffer_.size() - pos_;
  const char* start = buffer_.constData() + pos_;
  const void* lf = std::memchr(start + scanned_, '\n', static_cast<size_t>(available - scanned_));
  if (!lf) {
    scanned_ = available;
    if (available > limit) fail(Error::tooLarge, QStringLiteral("%1 too large").arg(QLatin1String(what)));
    return std::nullopt;
  }
  const qsizetype end = static_cast<const char*>(lf) - start;
  if (end + 1 > limit) {
    fail(Error::tooLarge, QStringLiteral("%1 too large").arg(QLatin1String(what)));
    return std::nullopt;
  }
  if (end == 0 || start[end - 1] != '\r') {
    fail(Error::malformed, QStringLiteral("%1 with a line not ended by CRLF").arg(QLatin1String(what)));
    return std::nullopt;
  }
  pos_ += end + 1;
  scanned_ = 0;
  return QByteArrayView(start, end - 1);
}

// HTTP-version SP status-code SP [reason-phrase]; the blank before an empty phrase may be
// missing, as some servers send it.
bool HttpReplyReader::readStatusLine(QByteArrayView line) {
  const bool shaped = line.size() >= 12 && line.first(7) == "HTTP/1." && digit(line[7]) && line[8] == ' ' &&
                      digit(line[9]) && digit(line[10]) && digit(line[11]) && (line.size() == 12 || line[12] == ' ');
  if (!shaped || !std::all_of(line.begin(), line.end(), textChar)) {
    fail(Error::malformed, QStringLiteral("malformed status line"));
    return false;
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status_ < 100 || status_ > 599) {
    fail(Error::malformed, QStringLiteral("status %1 outside 100-599").arg(status_));
    return false;
  }
  http10_ = line[7] == '0';
  return true;
}

bool HttpReplyReader::readField(QByteArrayView line, bool trailer) {
  // A folded line (obs-fold) or blanks before the colon are refused, not mended.
  const qsizetype colon = line.indexOf(':');
  if (colon <= 0 || !std::all_of(line.begin(), line.begin() + colon, tokenChar)) {
    fail(Error::malformed, QStringLiteral("malformed header field"));
    return false;
  }
  const QByteArrayView value = trimmed(line.sliced(colon + 1));
  if (!std::all_of(value.begin(), value.end(), textChar)) {
    fail(Error::malformed, QStringLiteral("control character in a header field"));
    return false;
  }
  if (trailer) return true;  // of no use to the client, and never framing
  const QByteArray name = line.first(colon).toByteArray().toLower();
  if (name == "content-length") {
    // Repeats (as lines or a list) must all be the one value.
    for (const QByteArray& item : value.toByteArray().split(',')) {
      const auto length = http_head::contentLengthValue(trimmed(item));
      if (!length || (length_ && *length_ != *length)) {
        fail(Error::malformed,
             length ? QStringLiteral("conflicting Content-Length values") : QStringLiteral("malformed Content-Length"));
        return false;
      }
      length_ = *length;
    }
  } else if (name == "transfer-encoding") {
    if (sawTransferEncoding_) transferCodings_ += ',';
    transferCodings_ += value.toByteArray();
    sawTransferEncoding_ = true;
  }
  headers_.emplace_back(name, value.toByteArray());
  return true;
}

bool HttpReplyReader::endHead() {
  if (status_ < 200) {
    if (status_ == 101) {
      fail(Error::malformed, QStringLiteral("a protocol switch nobody asked for"));
      return false;
    }
    // An interim answer (100 Continue): the real one follows.
    stage_ = Stage::statusLine;
    headers_.clear();
    length_.reset();
    sawTransferEncoding_ = false;
    transferCodings_.clear();
    return true;
  }
  headDone_ = true;
  if (sawTransferEncoding_) {
    // Both framings at once is how replies are smuggled: refused, as is any coding this
    // client would have to undo.
    QList<QByteArray> codings;
    for (const QByteArray& item : transferCodings_.split(',')) {
      const QByteArray coding = trimmed(item).toByteArray().toLower();
      if (!coding.isEmpty()) codings.append(coding);
    }
    QString why;
    if (http10_) why = QStringLiteral("Transfer-Encoding in an HTTP/1.0 reply");
    if (length_) why = QStringLiteral("Content-Length together with Transfer-Encoding");
    if (why.isEmpty() && (codings.size() != 1 || codings.front() != "chunked")) {
      why = QStringLiteral("unsupported transfer coding");
    }
    if (!why.isEmpty()) {
      fail(Error::malformed, why);
      return false;
    }
  }
  if (status_ == 204 || status_ == 304) {
    framing_ = Framing::none;
    complete_ = true;
    stage_ = Stage::done;
    return true;
  }
  if (sawTransferEncoding_) {
    framing_ = Framing::chunked;
    stage_ = Stage::chunkSize;
  } else if (length_) {
    if (*length_ > limits_.maxBodyBytes) {
      fail(Error::tooLarge, QStringLiteral("reply body larger than %1 bytes").arg(limits_.maxBodyBytes));
      return false;
    }
    framing_ = Framing::length;
    left_ = *length_;
    stage_ = Stage::body;
    if (left_ == 0) {
      complete_ = true;
      stage_ = Stage::done;
    }
  } else {
    framing_ = Framing::close;
    stage_ = Stage::body;
  }
  return true;
}

void HttpReplyReader::appendBody(QByteArrayView bytes) {
  if (static_cast<qint64>(body_.size()) + bytes.size() > limits_.maxBodyBytes) {
    fail(Error::tooLarge, QStringLiteral("reply body larger than %1 bytes").arg(limits_.maxBodyBytes));
    return;
  }
  body_.append(bytes.data(), bytes.size());
}

void HttpReplyReader::feed(QByteArrayView bytes) {
  if (complete_ || failed() || bytes.isEmpty()) return;
  buffer_.append(bytes.data(), bytes.size());
  while (!complete_ && !failed()) {
    const qsizetype available = buffer_.size() - pos_;
    const QByteArrayView rest(buffer_.constData() + pos_, available);
    if (stage_ == Stage::statusLine || stage_ == Stage::fields || stage_ == Stage::trailers) {
      const auto line =
          takeLine(limits_.maxHeadBytes - headBytes_, stage_ == Stage::trailers ? "reply trailers" : "reply head");
      if (!line) break;
      headBytes_ += line->size() + 2;
      if (stage_ == Stage::statusLine) {
        if (!readStatusLine(*line)) break;
        stage_ = Stage::fields;
        fieldCount_ = 0;
      } else if (line->isEmpty()) {
        if (stage_ == Stage::trailers) {
          complete_ = true;
          stage_ = Stage::done;
        } else if (!endHead()) {
          break;
        }
      } else if (++fieldCount_ > limits_.maxHeaders) {
        fail(Error::tooLarge, QStringLiteral("too many header fields"));
      } else {
        readField(*line, stage_ == Stage::trailers);
      }
    } else if (stage_ == Stage::body) {
      if (available == 0) break;
      if (framing_ == Framing::close) {
        appendBody(rest);
        pos_ += available;
        break;
      }
      const qsizetype n = static_cast<qsizetype>(std::min<qint64>(left_, available));
      appendBody(rest.first(n));
      pos_ += n;
      left_ -= n;
      if (left_ == 0) {
        complete_ = true;  // anything after it is not this reply's
        stage_ = Stage::done;
      }
    } else if (stage_ == Stage::chunkSize) {
      const auto line = takeLine(limits_.maxChunkLineBytes, "chunk size line");
      if (!line) break;
      qint64 size = 0;
      qsizetype i = 0;
      for (; i < line->size() && hexValue((*line)[i]) >= 0; ++i) {
        const int d = hexValue((*line)[i]);
        if (size > (std::numeric_limits<qint64>::max() - d) / 16) {
          fail(Error::malformed, QStringLiteral("chunk size overflows"));
          break;
        }
        size = size * 16 + d;
      }
      if (failed()) break;
      // chunk-ext: BWS ";" ..., ignored.
      QByteArrayView ext = line->sliced(i);
      while (!ext.isEmpty() && blank(ext.front())) ext = ext.sliced(1);
      if (i == 0 || (!ext.isEmpty() && ext.front() != ';') || !std::all_of(ext.begin(), ext.end(), textChar)) {
        fail(Error::malformed, QStringLiteral("malformed chunk size"));
        break;
      }
      if (size == 0) {
        stage_ = Stage::trailers;
        fieldCount_ = 0;
      } else if (static_cast<qint64>(body_.size()) > limits_.maxBodyBytes - size) {
        fail(Error::tooLarge, QStringLiteral("reply body larger than %1 bytes").arg(limits_.maxBodyBytes));
      } else {
        left_ = size;
        stage_ = Stage::chunkData;
      }
    } else if (stage_ == Stage::chunkData) {
      if (available == 0) break;
      const qsizetype n = static_cast<qsizetype>(std::min<qint64>(left_, available));
      appendBody(rest.first(n));
      pos_ += n;
      left_ -= n;
      if (left_ == 0) stage_ = Stage::chunkDataEnd;
    } else if (stage_ == Stage::chunkDataEnd) {
      if (available == 0) break;
      if (rest[0] != '\r' || (available >= 2 && rest[1] != '\n')) {
        fail(Error::malformed, QStringLiteral("chunk data not followed by CRLF"));
        break;
      }
      if (available < 2) break;
      pos_ += 2;
      stage_ = Stage::chunkSize;
    } else {
      break;
    }
  }
  if (failed()) return;
  if (complete_) {
    buffer_.clear();
    pos_ = scanned_ = 0;
  } else if (pos_ > 0) {
    buffer_.remove(0, pos_);
    pos_ = 0;
  }
}

void HttpReplyReader::end() {
  if (complete_ || failed()) return;
  if (stage_ == Stage::body && framing_ == Framing::close) {
    complete_ = true;
    stage_ = Stage::done;
    return;
  }
  fail(Error::endedEarly, headDone_ ? QStringLiteral("connection closed before the reply body ended")
                                    : QStringLiteral("connection closed before the reply head ended"));
}

}  // namespace velmora
