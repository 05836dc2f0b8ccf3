#include "zandrel/remote_sources/http.h"

#include <algorithm>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include "zandrel/remote_sources/host_transport.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHostTimeout{12000};

SourcesBridgeError error_of(SourcesErrorKind kind, std::string cause = {}) {
  return SourcesBridgeError::of(kind, std::move(cause));
}

// One asynchronous call: completes once on its executor, whoever comes first (the exchange,
// the host, the host's deadline or a cancellation), and drops what is still running.
template <class R>
struct Op : std::enable_shared_from_this<Op<R>> {
  // Tracks work on the handler's executor until the completion is posted there: its owner
  // (an io_context the caller runs) neither runs out of work nor goes while a post is under way.
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  std::function<void(R)> done;
  std::atomic<bool> finished{false};

  std::mutex m;
  std::optional<HttpExchange> exchange;          // guarded by m
  HostAbandon abandon;                           // guarded by m
  std::shared_ptr<asio::steady_timer> deadline;  // guarded by m; runs on its own strand
  bool dropped = false;                          // guarded by m

  // False when the call had already ended.
  bool complete(R r) {
    if (finished.exchange(true)) return false;
    auto self = this->shared_from_this();
    // Only the winner gets here. The handler may own its executor's context (a blocking call's
    // private io_context, gone once its work ends): a copy of it is held until this thread has
    // released the work, whose release still touches that context after the count reaches 0.
    const std::function<void(R)> keep = done;
    {
      const auto work = std::exchange(ex, asio::any_io_executor());
      asio::post(work, [self, r = std::move(r)]() mutable {
        // The slot is read on this executor only: a spent handler must not be emitted later.
        if (self->slot.is_connected()) self->slot.clear();
        auto done = std::move(self->done);
        done(std::move(r));
      });
    }
    release();
    return true;
  }

  // Ends the call with `r` and drops the exchange in flight, native or with the host.
  void drop(R r) {
    if (!complete(std::move(r))) return;
    std::optional<HttpExchange> ex_left;
    HostAbandon host_left;
    {
      std::lock_guard lock(m);
      dropped = true;
      ex_left = std::move(exchange);
      exchange.reset();
      host_left = std::move(abandon);
    }
    if (ex_left) ex_left->cancel();
    if (host_left) host_left();
  }

  void set_abandon(HostAbandon a) {
    if (!a) return;
    std::unique_lock lock(m);
    if (!dropped) {
      abandon = std::move(a);
      return;
    }
    lock.unlock();
    a();
  }

  void set_exchange(HttpExchange e) {
    std::unique_lock lock(m);
    if (!dropped) {
      exchange.emplace(std::move(e));
      return;
    }
    lock.unlock();
    e.cancel();
  }

  // The host's deadline goes as soon as the call ends.
  void release() {
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(m);
      t = std::move(deadline);
    }
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  void listen(R cancelled) {
    if (!slot.is_connected()) return;
    std::weak_ptr<Op> weak = this->shared_from_this();
    slot.assign([weak, cancelled](asio::cancellation_type) {
      if (auto op = weak.lock()) op->drop(cancelled);
    });
  }
};

using SendOp = Op<Outcome<SourceResponse>>;

IoRuntime* runtime_or_null() {
  auto rt = shared_io_runtime();
  return std::holds_alternative<IoRuntime*>(rt) ? std::get<IoRuntime*>(rt) : nullptr;
}

void send_native(const std::shared_ptr<SendOp>& op, SourceRequest request, const std::shared_ptr<HttpClient>& client) {
  // A control byte would split the header line: refused before anything is sent.
  for (const auto& h : request.headers.entries()) {
    if (!is_header_value(h.value)) {
      op->complete(error_of(SourcesErrorKind::InvalidConfiguration, "header value with a control byte"));
      return;
    }
  }
  if (!client) {
    op->complete(error_of(SourcesErrorKind::Unavailable, "no HTTP client"));
    return;
  }
  HttpRequest r{std::move(request.method), std::move(request.url), std::move(request.headers), std::move(request.body)};
  op->set_exchange(client->start(std::move(r), MAX_RESPONSE_BYTES, [op](HttpExchangeResult res) {
    if (res.too_large) {
      op->complete(error_of(SourcesErrorKind::InvalidResponse, "response body over 32 MiB"));
    } else if (res.error) {
      op->complete(error_of(SourcesErrorKind::Unavailable, res.error->text));
    } else {
      op->complete(SourceResponse{std::move(res.body), static_cast<uint16_t>(res.status)});
    }
  }));
}

// The caller runs on a worker of the shared runtime and its handler's executor is that worker's
// own context: what is placed there stays on this thread.
bool on_this_worker(const asio::any_io_executor& ex) {
  IoRuntime* rt = runtime_or_null();
  if (!rt || !rt->on_worker_thread()) return false;
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void send_host(const std::shared_ptr<SendOp>& op, SourceRequest request, const std::shared_ptr<HostTransport>& host,
               const asio::any_io_executor& caller) {
  auto* own = dynamic_cast<SourcesHostTransport*>(host.get());
  // The host may complete at any time from any thread, also after the call has ended.
  SendCompletion complete = [op](Outcome<SourceResponse> r) {
    if (!r) {
      op->complete(r.error());
    } else if (r->status == 0) {
      op->complete(error_of(SourcesErrorKind::Unavailable, "the host completed without a status"));
    } else if (r->body.size() > MAX_RESPONSE_BYTES) {
      op->complete(error_of(SourcesErrorKind::InvalidResponse, "response body over 32 MiB"));
    } else {
      op->complete(std::move(r));
    }
  };
  // Our own transport ends every exchange by a deadline no longer than ours: a second timer
  // would only cost a strand, a timer and a post of its cancel per request.
  if (own && own->ends_within(kHostTimeout)) {
    op->set_abandon(own->start_near(on_this_worker(caller) ? caller : asio::any_io_executor(), std::move(request),
                                    std::move(complete)));
    return;
  }
  if (IoRuntime* rt = runtime_or_null()) {
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(rt->context()), kHostTimeout);
    {
      std::lock_guard lock(op->m);
      op->deadline = timer;
    }
    // The timer holds the call until it fires or goes: a host that dropped its completion
    // still ends the call.
    timer->async_wait([op](std::error_code ec) {
      if (!ec) op->drop(error_of(SourcesErrorKind::Unavailable, "the host did not answer within 12 s"));
    });
  }
  op->set_abandon(host->start(std::move(request), std::move(complete)));
}

// Compact JSON with the members of every object in ascending byte order of their keys;
// iterative, so a deep value never recurses.
void write_sorted(std::string& out, const json::Value& root) {
  struct Frame {
    const json::Value* v;
    std::vector<const json::Member*> members;  // objects only, sorted
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto value = [&](const json::Value& v) {
    if (v.kind() == json::Value::Kind::Array) {
      out.push_back('[');
      stack.push_back({&v, {}, 0});
    } else if (v.kind() == json::Value::Kind::Object) {
      out.push_back('{');
      Frame f{&v, {}, 0};
      f.members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) f.members.push_back(&m);
      // std::string compares its chars as unsigned: byte order.
      std::stable_sort(f.members.begin(), f.members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      stack.push_back(std::move(f));
    } else {
      json::write(out, v);
    }
  };
  value(root);
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    const bool object = stack[top].v->kind() == json::Value::Kind::Object;
    const size_t count = object ? stack[top].members.size() : stack[top].v->as_array().size();
    if (stack[top].next == count) {
      out.push_back(object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    const size_t i = stack[top].next++;
    if (i > 0) out.push_back(',');
    if (object) {
      const json::Member* m = stack[top].members[i];
      json::write_string(out, m->first);
      out.push_back(':');
      value(m->second);
    } else {
      value(stack[top].v->as_array()[i]);
    }
  }
}

// Fewer than 10 URLs visited (at most 9 redirects), the first URL's origin, an acceptable target.
bool sources_redirect_rule(const std::vector<Url>& visited, const Url& target) {
  if (visited.empty() || visited.size() >= 10) return false;
  if (!same_origin(visited.front(), target)) return false;
  return is_acceptable_server_url(target, visited.front().scheme == "http");
}

}  // namespace

asio::any_io_executor default_sources_executor() {
  if (IoRuntime* rt = runtime_or_null()) return rt->executor();
  return asio::system_executor();
}

void start_send_request(SourceRequest request, const RequestTransport& transport, asio::any_io_executor ex,
                        asio::cancellation_slot slot, SendCompletion done) {
  auto op = std::make_shared<SendOp>();
  const asio::any_io_executor caller = ex;
  op->ex = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
  op->slot = slot;
  op->done = std::move(done);
  op->listen(error_of(SourcesErrorKind::Cancelled));
  if (transport.host) {
    send_host(op, std::move(request), transport.host, caller);
  } else {
    send_native(op, std::move(request), transport.client);
  }
}

Outcome<SourceResponse> send_request_blocking(SourceRequest request, const RequestTransport& transport,
                                              const CancelToken& cancel) {
  IoRuntime* rt = runtime_or_null();
  if (!rt) return error_of(SourcesErrorKind::Unavailable, "no I/O runtime");
  auto req = std::make_shared<SourceRequest>(std::move(request));
  CancelToken never;
  auto r = cancellable_call<Outcome<SourceResponse>>(
      *rt, cancel, never, [req, transport](const CallContext& ctx, std::function<void(Outcome<SourceResponse>)> done) {
        start_send_request(std::move(*req), transport, ctx.executor, ctx.slot, std::move(done));
      });
  if (std::holds_alternative<CallEnd>(r)) return error_of(SourcesErrorKind::Cancelled);
  return std::get<0>(std::move(r));
}

Outcome<SourceRequest> build_request(Url url, std::string method, HeaderMap headers, const json::Value* json_body) {
  SourceRequest r{std::move(url), std::nullopt, std::move(method), std::move(headers)};
  if (!json_body) return r;
  std::string text;
  text.reserve(128);
  write_sorted(text, *json_body);
  // A string that is not UTF-8 would make text no reader takes.
  try {
    json::ParseOptions o;
    o.max_depth = std::numeric_limits<size_t>::max();
    json::check(text, o);
  } catch (const json::JsonError&) {
    return error_of(SourcesErrorKind::InvalidConfiguration, "JSON body cannot be written");
  }
  r.headers.set("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

Outcome<std::string> check_status(SourceResponse response) {
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  if (response.status == 401 || response.status == 403) return error_of(SourcesErrorKind::Unauthorized);
  return SourcesBridgeError::http(response.status);
}

Outcome<RequestTransport> build_sources_http_client(std::shared_ptr<HostTransport> host) {
  HttpClientOptions o;
  o.connect_timeout = milliseconds(8000);
  o.read_timeout = milliseconds(8000);
  o.total_timeout = milliseconds(12000);
  o.redirect_rule = &sources_redirect_rule;
  o.referer = false;
  auto client = HttpClient::create(std::move(o));
  if (!client) return error_of(SourcesErrorKind::Unavailable, kCannotInitClient);
  return RequestTransport{std::move(client), std::move(host)};
}

void start_read_body_limited(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit,
                             asio::any_io_executor ex, asio::cancellation_slot slot, LimitedCompletion done) {
  using LimitedOp = Op<LimitedResponse>;
  auto op = std::make_shared<LimitedOp>();
  op->ex = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
  op->slot = slot;
  op->done = std::move(done);
  op->listen(LimitedResponse{BodyFailure::Cancelled, 0, {}, {}});
  if (!client) {
    op->complete(LimitedResponse{BodyFailure::Send, 0, {}, {}});
    return;
  }
  op->set_exchange(client->start(std::move(request), limit, [op](HttpExchangeResult res) {
    LimitedResponse out;
    out.status = static_cast<uint16_t>(res.status);
    out.headers = std::move(res.headers);
    out.url = std::move(res.url);
    if (res.too_large) {
      out.failure = BodyFailure::TooLarge;
    } else if (res.error) {
      out.failure = res.answered ? BodyFailure::Read : BodyFailure::Send;
    } else {
      out.body = std::move(res.body);
    }
    op->complete(std::move(out));
  }));
}

LimitedResponse read_body_limited_blocking(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t limit,
                                           const CancelToken& cancel) {
  IoRuntime* rt = runtime_or_null();
  if (!rt) return LimitedResponse{BodyFailure::Send, 0, {}, {}};
  auto req = std::make_shared<HttpRequest>(std::move(request));
  CancelToken never;
  auto r = cancellable_call<LimitedResponse>(
      *rt, cancel, never, [req, client, limit](const CallContext& ctx, std::function<void(LimitedResponse)> done) {
        start_read_body_limited(client, std::move(*req), limit, ctx.executor, ctx.slot, std::move(done));
      });
  if (std::holds_alternative<CallEnd>(r)) return LimitedResponse{BodyFailure::Cancelled, 0, {}, {}};
  return std::get<0>(std::move(r));
}

}  // namespace zandrel::remote
