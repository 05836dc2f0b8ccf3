#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <variant>

#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources_ffi/surface.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote_sources_ffi {

namespace {
namespace host_requests_detail {

ffi::Bytes bytes_of(const std::string& s) { return ffi::Bytes(s.begin(), s.end()); }

bool on_runtime_worker() {
  auto rt = shared_io_runtime();
  return std::holds_alternative<IoRuntime*>(rt) && std::get<IoRuntime*>(rt)->on_worker_thread();
}

}  // namespace host_requests_detail
}  // namespace

std::string SourcesHttpRequest::method() { return r_->request().method; }

std::string SourcesHttpRequest::uri() { return r_->request().url.href(); }

std::map<std::string, std::string> SourcesHttpRequest::headers() {
  std::map<std::string, std::string> out;
  for (const auto& h : r_->request().headers.entries()) out[h.name] = h.value;
  return out;
}

std::optional<ffi::Bytes> SourcesHttpRequest::body() {
  const auto& b = r_->request().body;
  if (!b) return std::nullopt;
  return host_requests_detail::bytes_of(*b);
}

void SourcesHttpRequest::complete(uint16_t status, ffi::Bytes body) {
  // In one piece: bytes to chars element by element costs more than the host's read.
  r_->complete(status, std::string(reinterpret_cast<const char*>(body.data()), body.size()));
}

void SourcesHttpRequest::ended(ffi::Promise<void, ffi::NoError> promise) {
  r_->end_signal().async_wait(asio::bind_executor(remote::default_sources_executor(),
                                                  [promise](std::error_code) mutable { promise.resolve(); }));
}

void SourcesClient::next_request(ffi::Promise<std::optional<ffi::Ref<SourcesHttpRequest>>, ffi::NoError> promise) {
  if (!host_) {
    promise.resolve(std::optional<ffi::Ref<SourcesHttpRequest>>());
    return;
  }
  // A request the host does not take goes back ahead of every other.
  std::weak_ptr<remote::SourcesHostTransport> weak = host_;
  promise.on_unsettled([weak](std::optional<ffi::Ref<SourcesHttpRequest>> given) {
    auto host = weak.lock();
    if (host && given && *given) host->put_back_front((*given)->shared_record());
  });
  // A take the host gives up while it waits leaves the line at once and takes nothing: a
  // request handed to it would come back only after later ones were handed out. The request is
  // passed on where it is handed over: a post to a worker first would wake one more thread on
  // the way to the host's.
  auto stop = std::make_shared<WaitStop>();
  using Taken = std::optional<std::shared_ptr<remote::SourcesHostRequest>>;
  // The take holds the transport: the host's client handle going is no close, so a take
  // waits on until close_transport or a request.
  auto pass_on = [promise, stop, held = host_](Taken taken) mutable {
    std::optional<ffi::Ref<SourcesHttpRequest>> out;
    if (taken && *taken) out = ffi::Ref<SourcesHttpRequest>::make(std::move(*taken));
    promise.resolve(std::move(out));
  };
  host_->next_request_direct(stop->slot(), [pass_on = std::move(pass_on)](std::error_code, Taken taken) mutable {
    // Handed over by an exchange on a worker, the request goes on from there; on the host's own
    // calls (a close, a give-up, a take that found one queued) it goes by a post, so that the
    // host's continuation never runs inside them.
    if (host_requests_detail::on_runtime_worker()) {
      pass_on(std::move(taken));
      return;
    }
    asio::post(remote::default_sources_executor(),
               [pass_on = std::move(pass_on), taken = std::move(taken)]() mutable { pass_on(std::move(taken)); });
  });
  promise.on_abandon([stop] { stop->stop(); });
}

void SourcesClient::close_transport() {
  if (host_) host_->close();
}

}  // namespace zandrel::remote_sources_ffi
