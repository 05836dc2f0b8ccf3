#pragma once
// The AI subtitles as the host sees them: the objects and functions behind the generated
// exports. Failures cross as AiBridgeError values, never as text.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_subtitles_ffi_types.h"
#include "zandrel/ai_subtitles/translator.h"
#include "zandrel/ai_subtitles_ffi/host_road.h"
#include "zandrel/ai_subtitles_ffi/scheduler.h"
#include "zandrel/ffi/future.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/glossary_term.h"

namespace zandrel::ai_subtitles_ffi {

// One token, shared by the host's references and by every translation given it: freeing a
// reference cancels nothing.
class AiCancellation : public ffi::RefCounted {
 public:
  AiCancellation() = default;
  static ffi::Ref<AiCancellation> ctor_new();
  void cancel();
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
};

// One request handed to the host. Its handles are the host's only hold on it: when the last
// goes unanswered, the waiting exchange learns it at once.
class AiHttpRequest : public ffi::RefCounted {
 public:
  explicit AiHttpRequest(std::shared_ptr<AiHostRequest> r) : r_(std::move(r)) {}
  std::string uri();
  std::map<std::string, std::string> headers();
  ffi::Bytes body();
  double timeout_seconds();
  void complete(uint16_t status, ffi::Bytes bytes);
  // Holds the end signal only, never the request.
  void ended(ffi::Promise<void, ffi::NoError> promise);
  const std::shared_ptr<AiHostRequest>& shared_record() const { return r_; }

 private:
  std::shared_ptr<AiHostRequest> r_;
};

// A configured translation endpoint. Without a host transport, next_request yields none at once
// and close_transport does nothing.
class AiTranslation : public ffi::RefCounted {
 public:
  AiTranslation(Translator translator, std::shared_ptr<AiQueuedHostTransport> host, std::vector<Term> glossary = {})
      : translator_(std::move(translator)), host_(std::move(host)), glossary_(std::move(glossary)) {}
  static ffi::Ref<AiTranslation> ctor_new(ffi::Bytes config, bool custom);
  // At most 1024 terms, counted before invalid ones are dropped.
  static ffi::Ref<AiTranslation> ctor_with_glossary(ffi::Bytes config, bool custom, ffi::Bytes glossary);
  // One task on the shared runtime; only `cancel` stops it, never a dropped future. The key
  // serves this call alone.
  void translate(ffi::Bytes payload, std::optional<std::string> language, std::string target,
                 std::optional<std::string> key, ffi::Ref<AiCancellation> cancel,
                 ffi::Promise<ffi::Bytes, AiBridgeError> promise);
  // A request counts as handed out only once the host completes the future: one the host
  // cancels or frees first goes back to the head of the queue.
  void next_request(ffi::Promise<std::optional<ffi::Ref<AiHttpRequest>>, ffi::NoError> promise);
  void close_transport();
  const Translator& translator() const { return translator_; }
  const std::shared_ptr<AiQueuedHostTransport>& host_transport() const { return host_; }

 private:
  const Translator translator_;
  const std::shared_ptr<AiQueuedHostTransport> host_;
  const std::vector<Term> glossary_;
};

// The exported value of an engine error.
AiBridgeError bridge_error(const ::zandrel::AiBridgeError& e);

}  // namespace zandrel::ai_subtitles_ffi
