// The online subtitle service as the host makes it: one provider's core, and its check, search
// and fetch run as cancellable tasks that each hold the core until they end.

#include <exception>
#include <string_view>
#include <utility>

#include "zandrel/remote_sources_ffi/cancellable.h"
#include "zandrel/remote_sources_ffi/surface.h"

namespace zandrel::remote_sources_ffi {

namespace online_subtitles_detail {

namespace subs = remote::subtitles;
using Kind = subs::SubtitleErrorKind;

std::string_view text_of(const ffi::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A task's value: the work's own result, so that its errors keep their twelve kinds; the task
// layer's failures (Cancelled, Unavailable) stay outside.
template <class T>
using Wrapped = subs::SubtitleOutcome<T>;

OnlineSubtitleError invalid_configuration() { return {OnlineSubtitleError::InvalidConfiguration{}}; }

template <class T, class Promise, class Deliver>
void run(const ffi::Ref<SourcesCancellation>& cancel, std::function<subs::Task<Wrapped<T>>()> work, Promise promise,
         Deliver deliver) {
  run_cancellable<Wrapped<T>>(
      cancel->token(),
      [work = std::move(work)]() -> asio::awaitable<remote::Outcome<Wrapped<T>>> {
        co_return remote::Outcome<Wrapped<T>>(co_await work());
      },
      [promise, deliver](remote::Outcome<Wrapped<T>> r) mutable {
        if (!r) {
          promise.reject(subtitle_error_of_task(r.error()));
          return;
        }
        if (!r.value()) {
          promise.reject(online_subtitle_error(r.value().error()));
          return;
        }
        deliver(promise, std::move(r.value()).value());
      },
      http_engine_context());
}

}  // namespace online_subtitles_detail

OnlineSubtitleError online_subtitle_error(const remote::subtitles::SubtitleServiceError& e) {
  using K = remote::subtitles::SubtitleErrorKind;
  switch (e.kind) {
    case K::Unauthorized:
      return {OnlineSubtitleError::Unauthorized{}};
    case K::Forbidden:
      return {OnlineSubtitleError::Forbidden{}};
    case K::RateLimited:
      return {OnlineSubtitleError::RateLimited{e.seconds}};
    case K::Http:
      return {OnlineSubtitleError::Http{e.status}};
    case K::InvalidResponse:
      return {OnlineSubtitleError::InvalidResponse{}};
    case K::InvalidConfiguration:
      return {OnlineSubtitleError::InvalidConfiguration{}};
    case K::Unavailable:
      return {OnlineSubtitleError::Unavailable{}};
    case K::InsecureLink:
      return {OnlineSubtitleError::InsecureLink{}};
    case K::Unsupported:
      return {OnlineSubtitleError::Unsupported{}};
    case K::Archive:
      return {OnlineSubtitleError::Archive{}};
    case K::SizeLimit:
      return {OnlineSubtitleError::SizeLimit{}};
    case K::InvalidSubtitle:
      return {OnlineSubtitleError::InvalidSubtitle{}};
  }
  return {OnlineSubtitleError::Unavailable{}};
}

ffi::Ref<OnlineSubtitleService> OnlineSubtitleService::ctor_new(std::string provider,
                                                                std::optional<std::string> fixture_base) {
  namespace subs = remote::subtitles;
  auto which = subs::subtitle_provider_of(provider);
  if (!which) throw online_subtitles_detail::invalid_configuration();
  std::optional<std::string_view> base;
  if (fixture_base) base = *fixture_base;
  auto core = subs::OnlineSubtitleClient::create(*which, base);
  if (!core) throw online_subtitle_error(core.error());
  return ffi::Ref<OnlineSubtitleService>::make(std::move(core.value()));
}

void OnlineSubtitleService::check(ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancel,
                                  ffi::Promise<void, OnlineSubtitleError> promise) {
  namespace subs = remote::subtitles;
  // Read before any task starts and whatever the token says.
  auto creds = subs::deserialize_subtitle_credentials(online_subtitles_detail::text_of(credentials));
  if (!creds) {
    promise.reject(online_subtitles_detail::invalid_configuration());
    return;
  }
  online_subtitles_detail::run<subs::Done>(
      cancel, [core = core_, creds = std::move(creds.value())]() { return subs::online_subtitles_check(core, creds); },
      std::move(promise), [](auto& p, subs::Done) { p.resolve(); });
}

void OnlineSubtitleService::search(ffi::Bytes query, ffi::Bytes credentials, ffi::Ref<SourcesCancellation> cancel,
                                   ffi::Promise<ffi::Bytes, OnlineSubtitleError> promise) {
  namespace subs = remote::subtitles;
  auto q = subs::deserialize_subtitle_query(online_subtitles_detail::text_of(query));
  auto creds = subs::deserialize_subtitle_credentials(online_subtitles_detail::text_of(credentials));
  if (!q || !creds) {
    promise.reject(online_subtitles_detail::invalid_configuration());
    return;
  }
  online_subtitles_detail::run<std::vector<subs::Match>>(
      cancel,
      [core = core_, q = std::move(q.value()), creds = std::move(creds.value())]() {
        return subs::search_subtitles(core, q, creds);
      },
      std::move(promise),
      [](auto& p, std::vector<subs::Match> matches) {
        const std::string text = subs::serialize_subtitle_match_list(matches);
        p.resolve(ffi::Bytes(text.begin(), text.end()));
      });
}

void OnlineSubtitleService::fetch(ffi::Bytes item, std::optional<std::string> preference, ffi::Bytes credentials,
                                  ffi::Ref<SourcesCancellation> cancel,
                                  ffi::Promise<std::vector<SubtitleDownloadDocument>, OnlineSubtitleError> promise) {
  namespace subs = remote::subtitles;
  auto match = subs::deserialize_subtitle_match(online_subtitles_detail::text_of(item));
  auto creds = subs::deserialize_subtitle_credentials(online_subtitles_detail::text_of(credentials));
  if (!match || !creds) {
    promise.reject(online_subtitles_detail::invalid_configuration());
    return;
  }
  online_subtitles_detail::run<std::vector<remote::SubtitleDocument>>(
      cancel,
      [core = core_, match = std::move(match.value()), preference = std::move(preference),
       creds = std::move(creds.value())]() { return subs::fetch_subtitles(core, match, preference, creds); },
      std::move(promise),
      [](auto& p, std::vector<remote::SubtitleDocument> docs) {
        std::vector<SubtitleDownloadDocument> out;
        out.reserve(docs.size());
        for (auto& d : docs)
          out.push_back(SubtitleDownloadDocument{std::move(d.name), std::move(d.format),
                                                 ffi::Bytes(d.bytes.begin(), d.bytes.end())});
        p.resolve(std::move(out));
      });
}

}  // namespace zandrel::remote_sources_ffi
