// AiTranslation's constructors and its translate: one task per call on the shared runtime.
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <variant>

#include "zandrel/ai_subtitles/translation_records.h"
#include "zandrel/ai_subtitles_ffi/chat.h"
#include "zandrel/ai_subtitles_ffi/surface.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/json.h"

namespace zandrel::ai_subtitles_ffi {

namespace {
namespace translate_detail {

using EngineError = ::zandrel::AiBridgeError;
using Kind = EngineError::Kind;

constexpr size_t kMaxGlossaryTerms = 1024;

std::string_view text_of(const ffi::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

[[noreturn]] void refuse(Kind kind) { throw bridge_error(EngineError{kind, 0}); }

ffi::Ref<AiTranslation> make_translation(const ffi::Bytes& config, bool custom, std::vector<Term> glossary) {
  TranslationEndpointConfig c;
  try {
    c = decode_endpoint_config(text_of(config));
  } catch (const json::JsonError&) {
    refuse(Kind::InvalidConfiguration);
  }
  auto host = custom ? std::make_shared<AiQueuedHostTransport>() : nullptr;
  auto t = new_translator(std::move(c), host);
  if (auto* e = std::get_if<EngineError>(&t)) throw bridge_error(*e);
  return ffi::Ref<AiTranslation>::make(std::get<Translator>(std::move(t)), std::move(host), std::move(glossary));
}

}  // namespace translate_detail
}  // namespace

ffi::Ref<AiTranslation> AiTranslation::ctor_new(ffi::Bytes config, bool custom) {
  return translate_detail::make_translation(config, custom, {});
}

ffi::Ref<AiTranslation> AiTranslation::ctor_with_glossary(ffi::Bytes config, bool custom, ffi::Bytes glossary) {
  using namespace translate_detail;
  std::vector<Term> terms;
  try {
    terms = decode_glossary_terms(text_of(glossary));
  } catch (const json::JsonError&) {
    refuse(Kind::InvalidConfiguration);
  }
  if (terms.size() > kMaxGlossaryTerms) refuse(Kind::InvalidConfiguration);
  std::vector<Term> kept;
  kept.reserve(terms.size());
  for (Term& term : terms)
    if (auto valid = validate_glossary_term(std::move(term))) kept.push_back(std::move(*valid));
  return make_translation(config, custom, std::move(kept));
}

void AiTranslation::translate(ffi::Bytes payload, std::optional<std::string> language, std::string target,
                              std::optional<std::string> key, ffi::Ref<AiCancellation> cancel,
                              ffi::Promise<ffi::Bytes, AiBridgeError> promise) {
  using namespace translate_detail;
  auto call = std::make_shared<TranslationCall>();
  try {
    call->segments = decode_translation_segments(text_of(payload));
  } catch (const json::JsonError&) {
    promise.reject(bridge_error(EngineError{Kind::InvalidConfiguration, 0}));
    return;
  }
  auto rt = shared_io_runtime();
  if (!std::holds_alternative<IoRuntime*>(rt)) {
    promise.reject(bridge_error(EngineError{Kind::Unavailable, 0}));
    return;
  }
  // The task's shares of the translator and glossary hold this object, so it may outlive the
  // host's last handle.
  const ffi::Ref<AiTranslation> self = ffi::Ref<AiTranslation>::share(this);
  call->translator = std::shared_ptr<const Translator>(&translator_, [self](const Translator*) {});
  call->glossary = std::shared_ptr<const std::vector<Term>>(&glossary_, [self](const std::vector<Term>*) {});
  call->language = std::move(language);
  call->target = std::move(target);
  call->key = std::move(key);
  call->cancel = cancel->token();
  // A host that stops waiting leaves the task running; its result is then dropped.
  asio::co_spawn(std::get<IoRuntime*>(rt)->executor(), translate_segments(std::move(call)),
                 [promise](std::exception_ptr e, TranslationOutcome r) mutable {
                   if (e) {
                     promise.reject(bridge_error(EngineError{Kind::Unavailable, 0}));
                   } else if (auto* map = std::get_if<TranslationMap>(&r)) {
                     const std::string doc = encode_translation_map(*map);
                     promise.resolve(ffi::Bytes(doc.begin(), doc.end()));
                   } else {
                     promise.reject(bridge_error(std::get<EngineError>(r)));
                   }
                 });
}

}  // namespace zandrel::ai_subtitles_ffi
