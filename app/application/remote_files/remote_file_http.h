#pragma once

// The plain HTTP fetch of a relay media address: one GET in a background worker of its own,
// the reply handed to a handler on that worker's thread. The address is used as given: no
// session credentials, no redirects followed, no decompression.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <QString>
#include <qcoro/qcorotask.h>

#include "transport/lan/lan_http_client.h"

namespace velmora {

class RemoteFileCancellation;

// A failure of the HTTP client itself: no connection, a time-out, or a status it does not take.
// Deliberately no RemoteFilesFailure: its text is not for the user.
class RemoteFileHttpFailure : public std::runtime_error {
 public:
  explicit RemoteFileHttpFailure(const std::string& what, std::optional<int> status = std::nullopt)
      : std::runtime_error(what), status_(status) {}
  std::optional<int> status() const { return status_; }

 private:
  std::optional<int> status_;
};

struct RemoteFileHttpOptions {
  std::chrono::milliseconds connect{15'000};
  // No byte of the reply for this long ends the fetch; a slow but steady body never does.
  std::chrono::milliseconds idle{30'000};
  // Trust anchors other than the system's (tests: the stand-in's own authority).
  std::string caFile;
};

// What a fetch does with the reply, on the worker's thread. `head` may throw to refuse the
// reply (the fetch then ends with that failure); `chunk` receives the body; `end` runs after the
// body ended by itself (also when the peer closed it before its announced length).
struct RemoteFileHttpHandler {
  std::function<void(const LanHttpReply&)> head;
  std::function<void(std::span<const char>)> chunk;
  std::function<void()> end;
};

class RemoteFileHttp {
 public:
  using Progress = std::function<void(std::int64_t)>;
  // Builds the handler inside the worker, with the worker's token and its throttled progress.
  using MakeHandler = std::function<RemoteFileHttpHandler(const RemoteFileCancellation&, const Progress&)>;

  explicit RemoteFileHttp(RemoteFileHttpOptions options = {}) : options_(std::move(options)) {}

  // The address checked: http or https, a host, no user information, no fragment; else
  // RemoteFilesFailure "传输地址不可用". The URL may carry a grant: never log it.
  static std::string checkedUrl(const QString& text);

  // GETs the address; 200, 206 and 416 go to the handler, any other status fails with
  // RemoteFileHttpFailure. RemoteFileCancelled once the token is cancelled (the transfer is
  // aborted at once). `onBytes` gets what the handler reports, at most every 150 ms.
  QCoro::Task<void> download(QString url, std::shared_ptr<RemoteFileCancellation> cancellation, MakeHandler makeHandler,
                             Progress onBytes = {});

  // The fetch itself, on the calling thread.
  static void fetch(const std::string& url, const RemoteFileCancellation& cancellation,
                    const RemoteFileHttpOptions& options, RemoteFileHttpHandler& handler);

 private:
  RemoteFileHttpOptions options_;
};

}  // namespace velmora
