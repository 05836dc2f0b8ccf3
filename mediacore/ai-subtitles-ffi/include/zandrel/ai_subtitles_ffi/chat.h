#pragma once
// One chat request of a translation: the prompts and the request body, the attempts with their
// deadline, retries and back-off, and the reading of the reply. Also the translation of one
// call's segments, with the glossary's repair and single-cue requests.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/ai_subtitles/ai_error.h"
#include "zandrel/ai_subtitles/translation_records.h"
#include "zandrel/ai_subtitles/translator.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::ai_subtitles_ffi {

// The largest reply body that is decoded; one byte more is refused unread.
inline constexpr size_t kMaxChatReply = 2097152;
// Further attempts after the first, at most.
inline constexpr uint64_t kMaxRetries = 5;
// The back-off base is capped before it doubles.
inline constexpr uint64_t kMaxBackoffBaseMs = 10000;

using TranslationOutcome = std::variant<TranslationMap, ::zandrel::AiBridgeError>;

extern const std::string_view kSystemPrompt;
// Follows the system prompt when glossary terms travel with the request.
extern const std::string_view kGlossaryPromptSentence;

// The user message: {"glossary":…,"segments":…,"sourceLanguage":…,"targetLanguage":…}, compact,
// "glossary" only with terms; the languages exactly as given.
std::string chat_user_message(const std::vector<TranslationSegment>& segments,
                              const std::optional<std::string>& language, const std::string& target,
                              const std::vector<const Term*>& terms);
// {"messages":[system, user],"model":…,"stream":false}, the model trimmed.
std::string chat_request_body(std::string_view model, const std::vector<TranslationSegment>& segments,
                              const std::optional<std::string>& language, const std::string& target,
                              const std::vector<const Term*>& terms);

// The translations of a 2xx reply: the first choice's message content, trimmed, out of a code
// fence, read as an object whose "translations" members name allowed ids. InvalidResponse for a
// body over the limit, not JSON, without string content, content not JSON or no "translations"
// object; unusable entries are skipped.
TranslationOutcome decode_chat_reply(std::string_view body, const std::set<int64_t>& allowed);

// Everything one translate call owns; the translator is shared with the object that made it.
struct TranslationCall {
  std::shared_ptr<const Translator> translator;
  std::shared_ptr<const std::vector<Term>> glossary;
  std::vector<TranslationSegment> segments;
  std::optional<std::string> language;
  std::string target;
  std::optional<std::string> key;  // this call's only; never logged
  CancelToken cancel;
};

// One chat request with its attempts, on the coroutine's executor. The token is looked at after
// every wait; a cancelled one ends the request with Cancelled at once, dropping the exchange or
// the back-off wait in progress.
asio::awaitable<TranslationOutcome> request_translations(std::shared_ptr<const TranslationCall> call,
                                                         std::vector<TranslationSegment> segments,
                                                         std::vector<const Term*> terms);
// The whole call: one request without a glossary; with one, each translation held against the
// glossary and, when it fails, asked for again alone.
asio::awaitable<TranslationOutcome> translate_segments(std::shared_ptr<const TranslationCall> call);

}  // namespace zandrel::ai_subtitles_ffi
