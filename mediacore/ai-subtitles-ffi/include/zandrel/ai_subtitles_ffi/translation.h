#pragma once
// One attempt of a translation request: what the host reads of a prepared request, and the
// attempt itself, over the host's road when the translator has one, else over the translator's
// own HTTP client.
//
// `perform_attempt` is an Asio asynchronous operation: it completes once with an AttemptResult
// on the handler's executor (by default a worker of the shared I/O runtime). A cancellation
// emitted on the handler's slot drops the exchange in flight (the library's connection is
// closed, or the host is told nobody waits) and completes with Cancelled at once.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zandrel/ai_subtitles/translator.h"

namespace zandrel::ai_subtitles_ffi {

// The most body the library's own road takes from a 2xx answer; exactly this much is whole.
inline constexpr uint64_t kMaxAttemptBody = 2097152;

// The URL as the parser normalised it.
std::string request_uri(const PreparedRequest& request);
// Every header whose value is visible ASCII or tab only, names in lower case; of several kept
// values of one name the last wins.
std::map<std::string, std::string> request_headers(const PreparedRequest& request);
std::vector<uint8_t> request_body(const PreparedRequest& request);
double timeout_seconds(const RequestTimeout& timeout);
inline double request_timeout_seconds(const PreparedRequest& request) { return timeout_seconds(request.timeout); }

// The roads of a translator, held by the attempt while it runs.
struct AttemptRoads {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<AiHostTransport> host;  // when set, the only road
};

// Starts one attempt; `done` runs once on `ex`. Use `perform_attempt`.
void start_attempt(AttemptRoads roads, PreparedRequest request, asio::any_io_executor ex, asio::cancellation_slot slot,
                   AiSendCompletion done);
// Where completions run when the handler names no executor.
asio::any_io_executor default_attempt_executor();

template <class CompletionToken>
auto perform_attempt(const Translator& translator, PreparedRequest request, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(AttemptResult)>(
      [](auto handler, AttemptRoads roads, PreparedRequest request) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, default_attempt_executor());
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start_attempt(std::move(roads), std::move(request), ex, slot,
                      [held](AttemptResult r) { std::move (*held)(std::move(r)); });
      },
      token, AttemptRoads{translator.client, translator.host_transport}, std::move(request));
}

}  // namespace zandrel::ai_subtitles_ffi
