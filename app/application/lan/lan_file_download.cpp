#include "application/lan/lan_file_download.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <QUrl>

#include "application/lan/lan_worker.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"

namespace velmora {

namespace {

constexpr const char* kChanged = "远程文件已变化，请刷新目录后重试";
constexpr const char* kOverLong = "下载内容超过声明大小";
constexpr const char* kShort = "下载未完整接收";

[[noreturn]] void peerStatus(int status) { throw LanConnectionFailure("对端返回 HTTP " + std::to_string(status)); }

// Writes the blocks of one body at their own positions into the shared descriptor.
class BlockWriter {
 public:
  BlockWriter(int fd, std::int64_t from, std::int64_t to, const RemoteFileCancellation& cancellation,
              std::function<void(std::int64_t)> progress)
      : fd_(fd),
        position_(from),
        end_(to),
        cancellation_(cancellation),
        progress_(std::move(progress)),
        blocks_([this](std::span<const char> block) { write(block); }, [this] { progress_(position_); }) {}

  void push(std::span<const char> chunk) { blocks_.push(chunk); }
  void finish() {
    blocks_.finish();
    cancellation_.throwIfCancelled();
    if (position_ != end_) throw LanConnectionFailure(kShort);
  }
  std::int64_t position() const { return position_; }
  std::int64_t end() const { return end_; }

 private:
  void write(std::span<const char> block) {
    cancellation_.throwIfCancelled();
    if (static_cast<std::int64_t>(block.size()) > end_ - position_) throw RemoteFileIntegrityFailure(kOverLong);
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t wrote = ::pwrite(fd_, block.data() + done, block.size() - done,
                                     static_cast<off_t>(position_ + static_cast<std::int64_t>(done)));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw std::system_error(errno, std::generic_category(), "write partial file");
      done += static_cast<std::size_t>(wrote);
    }
    position_ += static_cast<std::int64_t>(block.size());
    progress_(position_);
  }

  int fd_;
  std::int64_t position_;
  std::int64_t end_;
  const RemoteFileCancellation& cancellation_;
  std::function<void(std::int64_t)> progress_;
  LanWriteBlocks blocks_;
};

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The total of a "content-range" of the form "bytes <first>-<last>/<total>" or "bytes */<total>".
std::optional<std::int64_t> contentRangeTotal(const LanHttpReply& reply) {
  const std::optional<std::string> value = reply.header("content-range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(*value).substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = rest.substr(0, slash);
  const std::string_view total = rest.substr(slash + 1);
  const std::size_t dash = span.find('-');
  const bool spanOk =
      span == "*" || (dash != std::string_view::npos && digits(span.substr(0, dash)) && digits(span.substr(dash + 1)));
  if (!spanOk || !digits(total) || total.size() > 18) return std::nullopt;
  return std::stoll(std::string(total));
}

class Run {
 public:
  Run(const std::string& url, const RemoteDownloadPartial& partial, std::int64_t size,
      const RemoteFileCancellation& cancellation, const std::function<void(std::int64_t)>& progress,
      const LanHttpLimits& limits, int ranges)
      : ranges_(std::max(1, ranges)),
        url_(url),
        partial_(partial),
        size_(size),
        cancellation_(cancellation),
        progress_(progress),
        client_(cancellation, limits) {}

  void run() {
    cancellation_.throwIfCancelled();
    const RemoteDownloadResume resume = partial_.resume(size_);
    if (size_ >= LanFileDownload::kParallelThreshold && probe(resume)) return;
    if (!serial(resume.bytes, resume.etag)) {
      partial_.clear();
      serial(0, std::nullopt);
    }
  }

 private:
  bool rangeMatches(const LanHttpReply& reply, std::int64_t first, std::int64_t last,
                    const std::optional<std::string>& tag) const {
    return reply.status == 206 && tag && reply.header("etag") == *tag &&
           reply.header("content-range") ==
               "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size_) &&
           reply.contentLength() == last - first + 1;
  }

  // The HEAD probe; true when the parallel run fetched the file.
  bool probe(const RemoteDownloadResume& resume) {
    LanHttpExchange head;
    head.method = "HEAD";
    head.url = url_;
    client_.run({&head});
    LanHttpClient::check(head);
    const LanHttpReply& reply = head.reply;
    if (reply.status == 412) throw RemoteFileIntegrityFailure(kChanged);
    if (reply.status != 200) return false;
    const std::optional<std::int64_t> length = reply.contentLength();
    if (length && *length != size_) throw RemoteFileIntegrityFailure(kChanged);
    const std::optional<std::string> tag = reply.header("etag");
    if (reply.header("accept-ranges") != std::string("bytes") || !tag || tag->empty() || (*tag)[0] != '"' ||
        length != size_) {
      return false;
    }
    parallel(resume.etag == tag ? resume.bytes : 0, *tag);
    return true;
  }

  std::vector<std::string> sessionHeaders(const std::string& session, std::int64_t offset) const {
    return {"X-Transfer-Session: " + session, "X-Transfer-Offset: " + std::to_string(offset)};
  }

  bool serial(std::int64_t from, const std::optional<std::string>& tag) {
    LanHttpExchange get;
    get.url = url_;
    get.headers = sessionHeaders(transferUuidV4(), from);
    if (from >= 1) {
      get.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
      if (tag) get.headers.push_back("If-Range: " + *tag);
    }
    bool continues = true;
    safe_fs::Descriptor file;
    std::optional<BlockWriter> writer;
    get.onHeaders = [&](const LanHttpReply& reply) {
      if (const auto total = contentRangeTotal(reply); total && *total != size_) {
        throw RemoteFileIntegrityFailure(kChanged);
      }
      std::int64_t start = 0;
      if (reply.status == 200) {
        if (const auto length = reply.contentLength(); length && *length != size_) {
          throw RemoteFileIntegrityFailure(kChanged);
        }
        partial_.prepare(size_, reply.header("etag"));
      } else if (reply.status == 206 && from >= 1) {
        if (!rangeMatches(reply, from, size_ - 1, tag)) {
          continues = false;
          return LanHttpExchange::Body::discard;
        }
        start = from;
      } else if (from >= 1 && (reply.status == 416 || reply.status == 409)) {
        continues = false;
        return LanHttpExchange::Body::discard;
      } else {
        peerStatus(reply.status);
      }
      file = safe_fs::Descriptor(partial_.openForWriting(start == 0));
      writer.emplace(file.get(), start, size_, cancellation_, progress_);
      return LanHttpExchange::Body::consume;
    };
    get.onBody = [&](std::span<const char> chunk) { writer->push(chunk); };
    client_.run({&get});
    LanHttpClient::check(get);
    if (!continues) return false;
    if (!writer) throw LanConnectionFailure(kShort);
    writer->finish();
    if (::fdatasync(file.get()) != 0 && errno != EINVAL) {
      throw std::system_error(errno, std::generic_category(), "flush partial file");
    }
    return true;
  }

  void parallel(std::int64_t from, const std::string& tag) {
    const std::string session = transferUuidV4();
    partial_.prepare(size_, std::nullopt);
    safe_fs::Descriptor file(partial_.openForWriting(false));
    const std::int64_t remaining = size_ - from;
    const std::int64_t n = std::min<std::int64_t>(remaining, ranges_);
    std::vector<std::int64_t> ends;
    for (std::int64_t i = 0; i < n; ++i) ends.push_back(from + remaining * (i + 1) / n);
    std::int64_t total = from;
    std::vector<std::unique_ptr<BlockWriter>> writers;
    std::vector<LanHttpExchange> ranges(static_cast<std::size_t>(n));
    try {
      if (::ftruncate(file.get(), size_) != 0) {
        throw std::system_error(errno, std::generic_category(), "size partial file");
      }
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t start = i == 0 ? from : ends[static_cast<std::size_t>(i - 1)];
        const std::int64_t end = ends[static_cast<std::size_t>(i)];
        auto last = std::make_shared<std::int64_t>(start);
        writers.push_back(std::make_unique<BlockWriter>(file.get(), start, end, cancellation_,
                                                        [this, &total, last](std::int64_t position) {
                                                          total += position - *last;
                                                          *last = position;
                                                          progress_(total);
                                                        }));
        LanHttpExchange& range = ranges[static_cast<std::size_t>(i)];
        range.url = url_;
        range.headers = sessionHeaders(session, from);
        range.headers.push_back("Range: bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
        range.headers.push_back("If-Range: " + tag);
        range.headers.push_back("If-Match: " + tag);
        BlockWriter* writer = writers.back().get();
        range.onHeaders = [this, start, end, tag](const LanHttpReply& reply) {
          if (!rangeMatches(reply, start, end - 1, tag)) {
            const int status = reply.status;
            if (status == 200 || status == 206 || status == 412 || status == 416) {
              throw RemoteFileIntegrityFailure(kChanged);
            }
            peerStatus(status);
          }
          return LanHttpExchange::Body::consume;
        };
        range.onBody = [writer](std::span<const char> chunk) { writer->push(chunk); };
      }
      std::vector<LanHttpExchange*> all;
      for (LanHttpExchange& range : ranges) all.push_back(&range);
      client_.run(all, true);
      std::exception_ptr first;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!ranges[i].failure) {
          try {
            writers[i]->finish();
          } catch (...) {
            ranges[i].failure = std::current_exception();
          }
        }
      }
      for (LanHttpExchange& range : ranges) {
        if (!range.failure) continue;
        bool closed = false;
        try {
          std::rethrow_exception(range.failure);
        } catch (const LanHttpClosed&) {
          closed = true;
        } catch (...) {
        }
        if (!closed) {
          first = range.failure;
          break;
        }
      }
      if (first) std::rethrow_exception(first);

      LanHttpExchange verify;
      verify.method = "HEAD";
      verify.url = url_;
      verify.headers = {"If-Match: " + tag};
      client_.run({&verify});
      LanHttpClient::check(verify);
      if (verify.reply.status != 200 || verify.reply.contentLength() != size_ || verify.reply.header("etag") != tag) {
        throw RemoteFileIntegrityFailure(kChanged);
      }
      cancellation_.throwIfCancelled();
      if (::fdatasync(file.get()) != 0 && errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "flush partial file");
      }
    } catch (const RemoteFileIntegrityFailure&) {
      throw;
    } catch (const RemoteFileCancelled&) {
      throw;
    } catch (...) {
      // Keep what is whole from the start: the next attempt resumes serially there.
      std::int64_t keep = size_;
      for (const auto& writer : writers) {
        if (writer->position() < writer->end()) {
          keep = writer->position();
          break;
        }
      }
      if (keep < size_ && ::ftruncate(file.get(), keep) == 0) {
        ::fdatasync(file.get());
        partial_.prepare(size_, tag);
      }
      throw;
    }
  }

  int ranges_;
  const std::string& url_;
  const RemoteDownloadPartial& partial_;
  std::int64_t size_;
  const RemoteFileCancellation& cancellation_;
  const std::function<void(std::int64_t)>& progress_;
  LanHttpClient client_;
};

}  // namespace

std::string lanUri(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.hasFragment() || text.contains('#') || text.contains('@')) {
    throw LanConnectionFailure("传输地址不可用");
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

LanHttpLimits lanHttpClient() { return LanHttpLimits{}; }

LanWriteBlocks::LanWriteBlocks(Emit sink, std::function<void()> onFirstChunk)
    : emit_(std::move(sink)), onFirstChunk_(std::move(onFirstChunk)) {
  block_.reserve(kBlockBytes);
}

void LanWriteBlocks::push(std::span<const char> chunk) {
  if (chunk.empty()) return;
  if (!started_) {
    started_ = true;
    if (onFirstChunk_) onFirstChunk_();
  }
  while (!chunk.empty()) {
    const std::size_t take = std::min(chunk.size(), kBlockBytes - block_.size());
    block_.insert(block_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    chunk = chunk.subspan(take);
    if (block_.size() == kBlockBytes) {
      emit_(std::span<const char>(block_));
      block_.clear();
    }
  }
}

void LanWriteBlocks::finish() {
  if (block_.empty()) return;
  emit_(std::span<const char>(block_));
  block_.clear();
}

std::int64_t LanFileDownload::download(const std::string& url, const RemoteDownloadPartial& partial,
                                       std::int64_t expectedSize, const RemoteFileCancellation& cancellation,
                                       const std::function<void(std::int64_t)>& progress, const LanHttpLimits& limits,
                                       int ranges) {
  try {
    Run(url, partial, expectedSize, cancellation, progress, limits, ranges).run();
  } catch (const RemoteFileIntegrityFailure&) {
    throw;
  } catch (const std::system_error&) {
    throw LanLocalFailure("无法写入下载目录，请检查磁盘空间和权限");
  } catch (const LanHttpTimeout&) {
    throw LanConnectionFailure("连接或读取超时");
  } catch (const LanHttpConnectError& connect) {
    throw LanConnectFailure(connect.timedOut() ? "局域网连接超时" : "局域网连接被拒绝或不可达");
  } catch (const LanHttpSocketError& socket) {
    throw LanConnectionFailure(socket.refused() ? "连接被拒绝" : "连接中断");
  } catch (const LanHttpProtocolError&) {
    throw LanConnectionFailure("HTTP 连接中断");
  } catch (const LanHttpClosed&) {
    throw LanConnectionFailure("连接中断");
  }
  return expectedSize;
}

QCoro::Task<std::int64_t> LanFileDownload::run(QString ticketUrl, RemoteDownloadPartial partial,
                                               std::int64_t expectedSize,
                                               std::shared_ptr<RemoteFileCancellation> cancellation,
                                               std::function<void(std::int64_t)> progress) {
  const std::string url = lanUri(ticketUrl);
  const LanHttpLimits limits = limits_;
  const int ranges = ranges_;
  std::function<std::int64_t(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)> body =
      [url, partial, expectedSize, limits, ranges](const RemoteFileCancellation& token,
                                                   const std::function<void(std::int64_t)>& report) {
        return download(url, partial, expectedSize, token, report, limits, ranges);
      };
  LanWorkerOptions options;
  options.onBytes = std::move(progress);
  co_return co_await runLanWorker<std::int64_t>(std::move(body), std::move(cancellation), std::move(options));
}

}  // namespace velmora
