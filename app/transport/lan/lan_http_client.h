#pragma once

// The HTTP client of LAN transfers: libcurl's multi interface, one per background worker, driven
// on that worker's thread. Time limits are the client's own timers around the poll (connect
// excepted), so that a test can shorten all of them through one record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class RemoteFileCancellation;

struct LanHttpLimits {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds headers{30'000};    // from the request's start to its reply's head
  std::chrono::milliseconds idle{30'000};       // between two pieces of a body, either way
  std::chrono::milliseconds drain{30'000};      // reading away a body that is not wanted
  std::chrono::milliseconds upload{7'200'000};  // a whole request body
  std::chrono::milliseconds reply{300'000};     // from the end of a request body to the reply's head
  int connectionsPerHost = 8;
};

// Neutral failures of the client; each road maps them to its own messages.
class LanHttpConnectError : public std::runtime_error {
 public:
  explicit LanHttpConnectError(bool timedOut)
      : std::runtime_error(timedOut ? "connect timed out" : "connect failed"), timedOut_(timedOut) {}
  bool timedOut() const { return timedOut_; }

 private:
  bool timedOut_;
};
class LanHttpTimeout : public std::runtime_error {
 public:
  explicit LanHttpTimeout(const char* what) : std::runtime_error(what) {}
};
class LanHttpSocketError : public std::runtime_error {
 public:
  LanHttpSocketError(bool refused, const std::string& what) : std::runtime_error(what), refused_(refused) {}
  bool refused() const { return refused_; }

 private:
  bool refused_;
};
class LanHttpProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The exchange was stopped because the client was closed (another exchange failed).
class LanHttpClosed : public std::runtime_error {
 public:
  LanHttpClosed() : std::runtime_error("client closed") {}
};

// The head of a reply. Header names in lower case; the first value of a name is kept.
struct LanHttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::string> header(const std::string& lowerName) const;
  // The "content-length", when it is a plain decimal number.
  std::optional<std::int64_t> contentLength() const;
};

// Reads one line of a reply head into `building` (a status line starts a new head); true when
// the line ends a final (not 1xx) head. The reader of the peer's head bytes.
bool lanHttpHeadLine(LanHttpReply& building, std::string_view line);

// One request of a run, with its callbacks. They run on the worker thread inside the run; a
// callback that throws ends this exchange with that failure.
struct LanHttpExchange {
  enum class Body { consume, discard };
  enum class End { none, complete, cutShort };

  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // A request body of exactly this size, pulled through `read` (fills at most the span; 0 ends).
  std::optional<std::int64_t> uploadSize;
  // Or a body of unknown length, sent in chunks without "Expect:"; `read` may answer kPause
  // when it has nothing yet (Steps::resume goes on).
  bool chunked = false;
  std::function<std::size_t(std::span<char>)> read;
  static constexpr std::size_t kPause = static_cast<std::size_t>(-1);
  // Asked before each piece of the reply body: true holds the body back until resumed.
  std::function<bool()> holdBody;

  std::function<Body(const LanHttpReply&)> onHeaders;
  std::function<void(std::span<const char>)> onBody;

  // After the run.
  LanHttpReply reply;
  bool headersSeen = false;
  End end = End::none;
  std::exception_ptr failure;

  // Internal state of the run.
  struct State;
  std::shared_ptr<State> state;
};

class LanHttpClient {
 public:
  LanHttpClient(const RemoteFileCancellation& cancellation, LanHttpLimits limits = {});
  ~LanHttpClient();
  LanHttpClient(const LanHttpClient&) = delete;
  LanHttpClient& operator=(const LanHttpClient&) = delete;

  // Runs the exchanges at once until every one ended. With `stopOnFailure` the first failure
  // closes the client for this run (the others end with LanHttpClosed). Throws
  // RemoteFileCancelled when the token is cancelled (every transfer is removed first).
  void run(const std::vector<LanHttpExchange*>& exchanges, bool stopOnFailure = false);
  // Throws the exchange's failure, or the failure its curl result stands for.
  static void check(const LanHttpExchange& exchange);

  // A run its caller drives: a reader or writer pulls the body through the exchange's
  // callbacks one step at a time, on this thread, instead of handing it to another one.
  class Steps {
   public:
    ~Steps();
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    // Performs, checks the limits, and unless `enough` then holds waits on the sockets once
    // (at most until the next deadline). False once every exchange ended. Throws
    // RemoteFileCancelled when the token is cancelled.
    bool step(const std::function<bool()>& enough = {});
    // Lets a held body or a paused upload go on.
    void resume(LanHttpExchange& exchange);

   private:
    friend class LanHttpClient;
    struct Run;
    explicit Steps(std::unique_ptr<Run> run);
    std::unique_ptr<Run> run_;
  };
  std::unique_ptr<Steps> start(const std::vector<LanHttpExchange*>& exchanges, bool stopOnFailure = false);

  const LanHttpLimits& limits() const { return limits_; }

 private:
  struct Multi;
  const RemoteFileCancellation& cancellation_;
  LanHttpLimits limits_;
  std::unique_ptr<Multi> multi_;
};

}  // namespace velmora
