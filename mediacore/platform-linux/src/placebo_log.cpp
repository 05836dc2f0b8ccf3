#include "zandrel/platform_linux/placebo_log.h"

extern "C" {
#include <libplacebo/config.h>  // declares pl_version without C linkage
}
#include <libplacebo/log.h>

namespace zandrel::platform_linux {
namespace {
namespace placebo_log_detail {

void on_message(void*, pl_log_level level, const char* msg) { forward_placebo_message(static_cast<int>(level), msg); }

}  // namespace placebo_log_detail
}  // namespace

library_log::Level placebo_log_level(int pl_level) {
  if (pl_level <= PL_LOG_ERR) return library_log::Level::Error;
  if (pl_level == PL_LOG_WARN) return library_log::Level::Warn;
  if (pl_level == PL_LOG_INFO) return library_log::Level::Info;
  return library_log::Level::Debug;
}

void forward_placebo_message(int pl_level, const char* text) {
  if (text == nullptr || pl_level <= PL_LOG_NONE) return;
  library_log::forward_native("libplacebo", placebo_log_level(pl_level), text);
}

const pl_log_t* create_placebo_log() {
  pl_log_params params{};
  params.log_cb = placebo_log_detail::on_message;
  params.log_level = PL_LOG_INFO;
  return pl_log_create(PL_API_VER, &params);
}

std::string libplacebo_version_string() {
  const char* v = pl_version();
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("unknown");
}

}  // namespace zandrel::platform_linux
