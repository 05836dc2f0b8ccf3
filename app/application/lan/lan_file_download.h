#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "files/remote_download_targets.h"
#include "files/remote_file_cancellation.h"
#include "transport/lan/lan_http_client.h"

namespace velmora {

// A checked transfer address: http or https, a host, no user information, no fragment. Throws
// LanConnectionFailure "传输地址不可用" otherwise. The URL carries a ticket: never log it.
std::string lanUri(const QString& text);

// The settings of every LAN transfer client: no decompression, at most 8 connections a host,
// connect within 3 s, no proxy; `limits` shortened only by tests.
LanHttpLimits lanHttpClient();

// Regroups a byte stream into blocks of exactly 2 MiB (the last one shorter); empty chunks are
// skipped and `onFirstChunk` runs once, before the first bytes are copied.
class LanWriteBlocks {
 public:
  static constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;
  using Emit = std::function<void(std::span<const char>)>;

  explicit LanWriteBlocks(Emit sink, std::function<void()> onFirstChunk = {});
  void push(std::span<const char> chunk);
  void finish();  // emits what is left

 private:
  Emit emit_;
  std::function<void()> onFirstChunk_;
  std::vector<char> block_;
  bool started_ = false;
};

// Fetches one file from another computer's LAN file server into its resumable partial: four
// ranges from 16 MiB on when the server offers ranges under a strong tag, else one request that
// resumes the partial while its tag still matches.
class LanFileDownload {
 public:
  static constexpr std::int64_t kParallelThreshold = 16 * 1024 * 1024;
  static constexpr int kMaxRanges = 4;

  // `ranges`: at most this many parallel ranges (1 measures the single-connection path).
  explicit LanFileDownload(LanHttpLimits limits = lanHttpClient(), int ranges = kMaxRanges)
      : limits_(limits), ranges_(ranges) {}

  // The expected size once the partial holds the whole file. The progress callback gets the
  // bytes present in the partial (the resume point included), at most every 150 ms.
  QCoro::Task<std::int64_t> run(QString ticketUrl, RemoteDownloadPartial partial, std::int64_t expectedSize,
                                std::shared_ptr<RemoteFileCancellation> cancellation,
                                std::function<void(std::int64_t)> progress);

  // The worker's body, on the worker's thread; failures already mapped to their messages.
  static std::int64_t download(const std::string& url, const RemoteDownloadPartial& partial, std::int64_t expectedSize,
                               const RemoteFileCancellation& cancellation,
                               const std::function<void(std::int64_t)>& progress, const LanHttpLimits& limits,
                               int ranges = kMaxRanges);

 private:
  LanHttpLimits limits_;
  int ranges_;
};

}  // namespace velmora
