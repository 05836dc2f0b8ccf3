#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "ai_probe_impl.h"
#include "zandrel/ai_subtitles_ffi/translation.h"

namespace zandrel::ai_probe {

namespace {
namespace ai_probe_detail {

using ai_subtitles_ffi::bridge_error;
using EngineError = ::zandrel::AiBridgeError;
using Answer = ffi::Promise<ProbeAnswer, ai_subtitles_ffi::AiBridgeError>;

// One attempt raced against its deadline and the host's cancellation, all on one strand: the
// first to come settles the answer, and the others drop the attempt first, so its exchange has
// ended by the time the host learns the outcome.
struct Race : std::enable_shared_from_this<Race> {
  Race(asio::any_io_executor ex, Answer a) : strand(asio::make_strand(ex)), timer(strand), answer(std::move(a)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal stop;
  CancelToken::Registration on_cancel;
  Answer answer;
  bool over = false;

  void give_up(EngineError why) {
    if (over) return;
    over = true;
    timer.cancel();
    stop.emit(asio::cancellation_type::terminal);
    answer.reject(bridge_error(why));
  }

  void attempted(AttemptResult r) {
    if (over) return;
    over = true;
    timer.cancel();
    if (auto* e = std::get_if<EngineError>(&r)) {
      answer.reject(bridge_error(*e));
      return;
    }
    auto& a = std::get<AttemptAnswer>(r);
    answer.resolve(ProbeAnswer{a.status, ffi::Bytes(a.body.begin(), a.body.end())});
  }
};

PreparedRequest probe_request(const Translator& t, ffi::Bytes body, uint64_t timeout_ms) {
  auto headers = translation_request_headers(t, std::string("sk-probe"));
  if (!std::holds_alternative<HeaderMap>(headers)) throw std::runtime_error("the probe's headers are refused");
  PreparedRequest r;
  r.headers = std::get<HeaderMap>(std::move(headers));
  // Raw values the translator would refuse: the host's view of the request filters them.
  r.headers.add("x-probe-tab", "a\tb");
  r.headers.add("x-probe-control", "a\x01z");
  r.headers.add("x-probe-high", "caf\xc3\xa9");
  r.headers.add("x-probe-delete", "a\x7f");
  r.headers.add("X-Probe-Multi", "first");
  r.headers.add("x-probe-multi", "second");
  r.headers.add("x-probe-multi", "third\x02");
  r.url = t.url;
  r.body.assign(body.begin(), body.end());
  r.timeout = attempt_timeout(timeout_ms);
  return r;
}

}  // namespace ai_probe_detail
}  // namespace

ffi::Ref<ai_subtitles_ffi::AiTranslation> probe_translation(bool custom) {
  auto host = custom ? std::make_shared<ai_subtitles_ffi::AiQueuedHostTransport>() : nullptr;
  TranslationEndpointConfig c;
  c.endpoint = kProbeEndpoint;
  c.model = "probe";
  c.headers = {{"X-Org", "acme"}};
  c.timeout_ms = 30000;
  auto t = new_translator(std::move(c), host);
  if (!std::holds_alternative<Translator>(t)) throw std::runtime_error("the probe's translator is refused");
  return ffi::Ref<ai_subtitles_ffi::AiTranslation>::make(std::get<Translator>(std::move(t)), std::move(host));
}

void probe_attempt(ffi::Ref<ai_subtitles_ffi::AiTranslation> translation, ffi::Bytes body, uint64_t timeout_ms,
                   ffi::Ref<ai_subtitles_ffi::AiCancellation> cancel,
                   ffi::Promise<ProbeAnswer, ai_subtitles_ffi::AiBridgeError> promise) {
  using namespace ai_probe_detail;
  const Translator& t = translation->translator();
  auto race = std::make_shared<Race>(ai_subtitles_ffi::default_attempt_executor(), std::move(promise));
  // Started here, on the caller's thread, so attempts reach the host in the order of the calls.
  ai_subtitles_ffi::perform_attempt(
      t, probe_request(t, std::move(body), timeout_ms),
      asio::bind_cancellation_slot(race->stop.slot(), asio::bind_executor(race->strand, [race](AttemptResult r) {
                                     race->attempted(std::move(r));
                                   })));
  // The strand alone touches the timer and the attempt's cancellation from here on.
  const auto limit = std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, 50));
  asio::post(race->strand, [race, limit] {
    if (race->over) return;
    race->timer.expires_after(limit);
    race->timer.async_wait([race](std::error_code ec) {
      if (!ec) race->give_up(EngineError{EngineError::Kind::Http, 408});
    });
  });
  std::weak_ptr<Race> weak = race;
  race->on_cancel = cancel->token().on_cancel([weak] {
    if (auto r = weak.lock()) asio::post(r->strand, [r] { r->give_up(EngineError{EngineError::Kind::Cancelled, 0}); });
  });
}

}  // namespace zandrel::ai_probe
