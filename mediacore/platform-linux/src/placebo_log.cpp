#include "zandrel/platform_linux/placebo_log.h"

extern "C" {
#include <libplacebo/config.h>  // declares pl_version without C linkage
}
#include <libplacebo/log.h>

namespace zandrel::platform_linux {
namespace {
namespace placebo_log_detail {

void on_message(void*, pl_log_level level, const char* msg) { forward_placebo_message(static_cast<int>(level), msg); }

thread_local PlaceboErrorCapture* active_capture = nullptr;

// libplacebo lists a shader that failed to compile line by line ("[ 12] code"); those shaders
// carry the host's shader text, which stays out of the log. The error itself still goes through.
bool is_source_listing_line(const char* text) {
  if (*text != '[') return false;
  ++text;
  while (*text == ' ') ++text;
  if (*text < '0' || *text > '9') return false;
  while (*text >= '0' && *text <= '9') ++text;
  return text[0] == ']' && (text[1] == ' ' || text[1] == '\0' || text[1] == '\n');
}

}  // namespace placebo_log_detail
}  // namespace

library_log::Level placebo_log_level(int pl_level) {
  if (pl_level <= PL_LOG_ERR) return library_log::Level::Error;
  if (pl_level == PL_LOG_WARN) return library_log::Level::Warn;
  if (pl_level == PL_LOG_INFO) return library_log::Level::Info;
  return library_log::Level::Debug;
}

void forward_placebo_message(int pl_level, const char* text) {
  if (text == nullptr || pl_level <= PL_LOG_NONE || placebo_log_detail::is_source_listing_line(text)) return;
  PlaceboErrorCapture* capture = placebo_log_detail::active_capture;
  if (capture && pl_level <= PL_LOG_ERR && !capture->first_error_) {
    std::string cleaned = library_log::clean_native_text(text);
    if (!cleaned.empty()) capture->first_error_ = std::move(cleaned);
  }
  library_log::forward_native("libplacebo", placebo_log_level(pl_level), text);
}

const pl_log_t* create_placebo_log() {
  pl_log_params params{};
  params.log_cb = placebo_log_detail::on_message;
  params.log_level = PL_LOG_INFO;
  return pl_log_create(PL_API_VER, &params);
}

PlaceboErrorCapture::PlaceboErrorCapture() : outer_(placebo_log_detail::active_capture) {
  placebo_log_detail::active_capture = this;
}

PlaceboErrorCapture::~PlaceboErrorCapture() { placebo_log_detail::active_capture = outer_; }

std::string libplacebo_version_string() {
  const char* v = pl_version();
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("unknown");
}

}  // namespace zandrel::platform_linux
