#include "application/lan/lan_archive_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "application/lan/lan_worker.h"
#include "files/archive_chunk_source.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_limits.h"
#include "transport/lan/lan_archive_rules.h"

namespace velmora {

namespace {

// A reply body piece that waits for the decoder holds back the next ones.
constexpr std::size_t kHeldBody = 1 << 20;

// A failure of the exchange itself, by whether the reply head had come.
[[noreturn]] void throwDownloadFailure(const std::exception_ptr& failure, bool headSeen) {
  try {
    std::rethrow_exception(failure);
  } catch (const LanHttpConnectError& connect) {
    if (headSeen) throw LanConnectionFailure("局域网目录流已中断");
    throw LanArchiveConnectFailure(connect.timedOut() ? "对方的局域网目录端口未响应" : "无法连接对方的局域网目录端口");
  } catch (const LanHttpProtocolError&) {
    if (headSeen) throw LanConnectionFailure("局域网目录流已中断");
    throw LanArchiveConnectFailure("对方的局域网目录暂不可用");
  } catch (const LanHttpTimeout&) {
    if (headSeen) throw LanConnectionFailure("局域网目录流已中断");
    throw LanArchiveUnavailable("对方的局域网目录未响应");
  } catch (const LanHttpSocketError&) {
    if (headSeen) throw LanConnectionFailure("局域网目录流已中断");
    throw LanArchiveUnavailable("对方的局域网目录不可用");
  } catch (const LanHttpClosed&) {
    throw LanConnectionFailure("局域网目录流已中断");
  }
}

// The reply body as the decoder's source: each pull drives the client until the callbacks
// handed over a piece (or the exchange ended).
class ReplyBodySource final : public ArchiveChunkSource {
 public:
  ReplyBodySource(LanHttpClient::Steps& steps, LanHttpExchange& exchange, std::vector<char>& arrived)
      : steps_(steps), exchange_(exchange), arrived_(arrived) {}

  // Drives the exchange until the head came; false when it ended before.
  bool awaitHead() {
    while (!exchange_.headersSeen && !ended_) drive([this] { return exchange_.headersSeen; });
    return exchange_.headersSeen;
  }
  bool ended() const { return ended_; }

  bool next(std::span<const std::uint8_t>& chunk, const RemoteFileCancellation& cancellation) override {
    cancellation.throwIfCancelled();
    for (;;) {
      if (!arrived_.empty()) {
        current_.swap(arrived_);
        arrived_.clear();
        steps_.resume(exchange_);
        chunk = std::span(reinterpret_cast<const std::uint8_t*>(current_.data()), current_.size());
        return true;
      }
      if (ended_) {
        if (exchange_.failure) throwDownloadFailure(exchange_.failure, true);
        if (exchange_.end == LanHttpExchange::End::cutShort) throw LanConnectionFailure("局域网目录流已中断");
        return false;
      }
      drive([this] { return !arrived_.empty(); });
    }
  }

 private:
  void drive(const std::function<bool()>& enough) {
    if (!steps_.step(enough)) ended_ = true;
  }

  LanHttpClient::Steps& steps_;
  LanHttpExchange& exchange_;
  std::vector<char>& arrived_;
  std::vector<char> current_;
  bool ended_ = false;
};

// Thrown out of the encoder when the request can take no more: the receiver answered early,
// or the exchange ended.
struct SendStopped {};

}  // namespace

LanHttpLimits LanArchiveTransfer::defaultLimits() {
  LanHttpLimits limits;
  limits.connect = std::chrono::milliseconds(3'000);
  limits.headers = std::chrono::milliseconds(30'000);
  limits.idle = std::chrono::milliseconds(30'000);
  limits.upload = std::chrono::milliseconds(7'200'000);
  limits.reply = std::chrono::milliseconds(45'000);
  return limits;
}

ArchiveSummary LanArchiveTransfer::receive(const std::string& url, const std::string& targetFolder,
                                           ArchiveWorker& worker, const LanHttpLimits& limits) {
  const RemoteFileCancellation& cancellation = worker.cancellation();
  LanHttpClient client(cancellation, limits);
  std::vector<char> arrived;
  std::optional<LanArchiveTotals> totals;
  LanHttpExchange get;
  get.url = url;
  get.onHeaders = [&](const LanHttpReply& reply) {
    totals = lanArchiveDownloadHead(reply);
    return LanHttpExchange::Body::consume;
  };
  get.onBody = [&](std::span<const char> piece) { arrived.insert(arrived.end(), piece.begin(), piece.end()); };
  get.holdBody = [&] { return arrived.size() >= kHeldBody; };

  std::unique_ptr<LanHttpClient::Steps> steps = client.start({&get});
  ReplyBodySource body(*steps, get, arrived);
  if (!body.awaitHead() || !totals) {
    if (get.failure) {
      // The head's own verdict (limits, refusals) passes as it is.
      try {
        std::rethrow_exception(get.failure);
      } catch (const RemoteFilesFailure&) {
        throw;
      } catch (...) {
      }
      throwDownloadFailure(get.failure, false);
    }
    throw LanArchiveUnavailable("对方的局域网目录不可用");
  }
  worker.totals(totals->files, totals->bytes);
  const ArchiveSummary summary =
      SharedArchiveCodec().decode(body, targetFolder, SharedArchiveLimits::standard(), cancellation, totals->bytes,
                                  [&](std::int64_t files, std::int64_t bytes) { worker.progress(files, bytes); });
  if (summary.files != totals->files) throw SharedArchiveFailure("目录声明的文件数量不一致");
  return summary;
}

std::string LanArchiveTransfer::send(const std::string& url, const SharedArchivePlan& plan, ArchiveWorker& worker,
                                     const LanHttpLimits& limits) {
  const RemoteFileCancellation& cancellation = worker.cancellation();
  LanHttpClient client(cancellation, limits);
  std::vector<char> piece;
  std::size_t taken = 0;
  bool bodyEnded = false;
  LanHttpExchange post;
  post.method = "POST";
  post.url = url;
  post.chunked = true;
  post.headers = {std::string("Content-Type: ") + kLanArchiveType};
  post.read = [&](std::span<char> room) -> std::size_t {
    if (taken < piece.size()) {
      const std::size_t n = std::min(room.size(), piece.size() - taken);
      std::memcpy(room.data(), piece.data() + taken, n);
      taken += n;
      return n;
    }
    return bodyEnded ? 0 : LanHttpExchange::kPause;
  };
  // Only the head is read; a body is drained.
  post.onHeaders = [](const LanHttpReply&) { return LanHttpExchange::Body::discard; };

  std::unique_ptr<LanHttpClient::Steps> steps = client.start({&post});
  bool ended = false;
  const auto flushed = [&] { return taken >= piece.size() || post.headersSeen; };
  // Hands the gathered bytes to the request and waits until it took them all.
  const auto flush = [&] {
    if (piece.empty()) return;
    taken = 0;
    steps->resume(post);
    while (!ended && !flushed()) {
      if (!steps->step(flushed)) ended = true;
    }
    if (ended || post.headersSeen) throw SendStopped{};
    piece.clear();
    taken = 0;
  };

  std::optional<ArchiveSummary> sent;
  std::vector<char> gathering;
  gathering.reserve(kArchiveChunkBytes + 2 * SharedArchiveCodec::kBlockSize);
  bool stopped = false;
  try {
    SharedArchiveCodec().encode(
        plan, cancellation,
        [&](std::span<const std::uint8_t> bytes) {
          if (bytes.empty()) return;
          gathering.insert(gathering.end(), bytes.begin(), bytes.end());
          if (gathering.size() < kArchiveChunkBytes) return;
          piece.swap(gathering);
          gathering.clear();
          flush();
        },
        [&](const ArchiveSummary& summary) { sent = summary; },
        [&](std::int64_t files, std::int64_t bytes) { worker.progress(files, bytes); });
    piece.swap(gathering);
    flush();
  } catch (const SendStopped&) {
    stopped = true;
  }
  // The end of the body, then the reply head.
  if (!stopped) {
    bodyEnded = true;
    steps->resume(post);
  }
  // The head is all that is read of the reply; a reply that came early is read as well.
  const auto answered = [&] { return post.headersSeen; };
  while (!ended && !answered()) {
    if (!steps->step(answered)) ended = true;
  }
  if (post.headersSeen) return lanArchiveUploadOutcome(post.reply, sent ? sent->digest : std::string());
  const char* receiptUnknown = "目录上传确认暂不可用，请查看传输活动";
  try {
    if (post.failure) std::rethrow_exception(post.failure);
  } catch (const LanHttpConnectError& connect) {
    // Nothing reached the peer: its port did not answer.
    throw LanArchiveConnectFailure(connect.timedOut() ? "对方的局域网目录端口未响应" : "无法连接对方的局域网目录端口");
  } catch (const LanHttpSocketError& socket) {
    if (socket.refused()) throw LanArchiveConnectFailure("无法连接对方的局域网目录端口");
    throw LanArchiveReceiptUnknown(receiptUnknown);
  } catch (const LanHttpProtocolError&) {
    throw LanArchiveReceiptUnknown(receiptUnknown);
  } catch (const LanHttpTimeout&) {
    throw LanArchiveReceiptUnknown(receiptUnknown);
  } catch (const LanHttpClosed&) {
    throw LanArchiveReceiptUnknown(receiptUnknown);
  }
  throw LanArchiveReceiptUnknown(receiptUnknown);
}

QCoro::Task<ArchiveSummary> LanArchiveTransfer::download(QString ticketUrl, std::string targetFolder,
                                                         std::shared_ptr<RemoteFileCancellation> cancellation,
                                                         DownloadProgress progress) const {
  const std::string url = lanArchiveUri(ticketUrl.toStdString(), "/archive");
  const LanHttpLimits limits = limits_;
  std::function<ArchiveSummary(ArchiveWorker&)> body = [url, targetFolder = std::move(targetFolder),
                                                        limits](ArchiveWorker& worker) {
    return receive(url, targetFolder, worker, limits);
  };
  LanWorkerOptions options;
  options.onArchiveTotals = [progress](std::int64_t files, std::int64_t bytes) {
    if (progress) progress(0, 0, Totals{files, bytes});
  };
  options.onArchiveProgress = [progress](std::int64_t files, std::int64_t bytes) {
    if (progress) progress(files, bytes, std::nullopt);
  };
  co_return co_await runArchiveWorkerJob<ArchiveSummary>(std::move(body), std::move(cancellation), std::move(options));
}

QCoro::Task<QString> LanArchiveTransfer::upload(QString ticketUrl, SharedArchivePlan plan,
                                                std::shared_ptr<RemoteFileCancellation> cancellation,
                                                UploadProgress progress) const {
  const std::string url = lanArchiveUri(ticketUrl.toStdString(), "/archive-upload");
  const LanHttpLimits limits = limits_;
  std::function<std::string(ArchiveWorker&)> body = [url, plan = std::move(plan), limits](ArchiveWorker& worker) {
    return send(url, plan, worker, limits);
  };
  LanWorkerOptions options;
  options.onArchiveProgress = std::move(progress);
  options.checkCancellationAfterResult = false;
  const std::string stored =
      co_await runArchiveWorkerJob<std::string>(std::move(body), std::move(cancellation), std::move(options));
  co_return QString::fromStdString(stored);
}

}  // namespace velmora
