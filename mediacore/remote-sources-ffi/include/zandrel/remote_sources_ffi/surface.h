#pragma once
// The remote sources as the host sees them: its objects and functions behind the generated
// exports. Failures cross as the family's error values, never as text.

#include <cstdint>
#include <optional>
#include <string>

#include "remote_sources_ffi_types.h"
#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::remote_sources_ffi {

// One token, shared by the host's references and by every operation given it: freeing a
// reference cancels nothing.
class SourcesCancellation : public ffi::RefCounted {
 public:
  SourcesCancellation() = default;
  static ffi::Ref<SourcesCancellation> ctor_new();
  void cancel();
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
};

// The exported value of a core error (the nine kinds pass unchanged; no text crosses).
SourcesBridgeError bridge_error(const remote::SourcesBridgeError& e);
// A failure of the task layer, told in remote-sources kinds, as a subtitle service error.
OnlineSubtitleError subtitle_error_of_task(const remote::SourcesBridgeError& e);

std::string sources_appending(std::string root, std::string child);
int8_t sources_compare(std::string lhs, std::string rhs);
bool sources_is_safe(std::string path);
std::string sources_kind(std::string name, bool directory);
ffi::Bytes sources_match(ffi::Bytes video, ffi::Bytes items);
std::string sources_normalize(std::string path);
std::string sources_relative(std::string path, std::string root);
ffi::Bytes sources_sort(ffi::Bytes items);
std::string sources_stable_key(std::string server, std::string path, std::optional<int64_t> size);

}  // namespace zandrel::remote_sources_ffi
