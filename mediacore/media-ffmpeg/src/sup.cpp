// Placeholder until the SUP reader lands.
#include "zandrel/media_ffmpeg/sup.h"

namespace zandrel::media {

class PgsMemoryBudget {};
struct SupIndex {};
class SupDecoder {};

std::shared_ptr<PgsMemoryBudget> make_pgs_memory_budget() { return std::make_shared<PgsMemoryBudget>(); }
uint64_t pgs_budget_in_use(PgsMemoryBudget&) { return 0; }
void SupDecoderDeleter::operator()(SupDecoder* d) const { delete d; }

namespace {
DecodeError unbuilt() { return DecodeError::ffmpeg("invalid external PGS subtitle: unavailable"); }
}  // namespace

Result<SupSource, DecodeError> open_sup_source(SharedSource, std::shared_ptr<PgsMemoryBudget>) { return unbuilt(); }
Result<SupDecoderPtr, DecodeError> create_sup_decoder(const SupSource&, CancelToken) { return unbuilt(); }
Result<std::optional<int64_t>, DecodeError> peek_display_set(SupDecoder&) { return unbuilt(); }
Result<std::optional<subtitle_event::Bitmap>, DecodeError> decode_next_display_set(SupDecoder&) { return unbuilt(); }
Result<Ok, DecodeError> seek_sup(SupDecoder&, int64_t) { return unbuilt(); }
Result<bool, DecodeError> scan_sup_index_step(SupDecoder&) { return unbuilt(); }
bool is_pgs_budget_error(const DecodeError& e) {
  return e.kind == DecodeError::Kind::Allocation && e.text == kPgsBudgetName;
}

}  // namespace zandrel::media
