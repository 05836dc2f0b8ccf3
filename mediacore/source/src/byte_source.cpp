#include "zandrel/source/byte_source.h"

namespace zandrel {

void source_error_text(const SourceError& e, std::string& sink) {
  switch (e.kind) {
    case SourceError::Kind::Io:
      sink += "I/O error: " + e.message;
      return;
    case SourceError::Kind::Cancelled:
      sink += "source read cancelled";
      return;
    case SourceError::Kind::Message:
      sink += e.message;
      return;
    case SourceError::Kind::OffsetOutOfRange:
      sink += "source offset is out of range: " + std::to_string(e.offset);
      return;
  }
}

std::string source_error_text(const SourceError& e) {
  std::string s;
  source_error_text(e, s);
  return s;
}

SourceResult<SharedSource> ByteSource::open_related(const std::string&, const CancelToken&) {
  return SourceError::text(kRelatedUnavailable);
}

SourceResult<size_t> CancellableSource::read_at(uint64_t offset, uint8_t* dst, size_t len) {
  return inner_->read_at_with_token(offset, dst, len, token_);
}

SourceResult<size_t> CancellableSource::read_at_with_token(uint64_t offset, uint8_t* dst, size_t len,
                                                           const CancelToken& token) {
  if (token_.is_cancelled()) return SourceError::cancelled();
  return inner_->read_at_with_token(offset, dst, len, token);
}

SourceResult<SharedSource> CancellableSource::open_related(const std::string& url, const CancelToken& token) {
  if (token_.is_cancelled()) return SourceError::cancelled();
  return inner_->open_related(url, token);
}

void CancellableSource::cancel() {
  token_.cancel();
  inner_->interrupt();  // never the inner source's cancel: other views still read it
}

std::shared_ptr<CancellableSource> cancellable_source(SharedSource source) {
  auto parent = source->cancel_token();
  CancelToken token = parent ? parent->child() : CancelToken();
  return std::make_shared<CancellableSource>(std::move(source), std::move(token));
}

std::optional<CancelToken> source_cancel_token(ByteSource& source) { return source.cancel_token(); }

}  // namespace zandrel
