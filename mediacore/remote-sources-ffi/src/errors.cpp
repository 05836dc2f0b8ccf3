#include "zandrel/remote_sources_ffi/surface.h"

namespace zandrel::remote_sources_ffi {

using remote::SourcesErrorKind;

SourcesBridgeError bridge_error(const remote::SourcesBridgeError& e) {
  switch (e.kind) {
    case SourcesErrorKind::Unauthorized:
      return {SourcesBridgeError::Unauthorized{}};
    case SourcesErrorKind::InvalidPath:
      return {SourcesBridgeError::InvalidPath{}};
    case SourcesErrorKind::Http:
      return {SourcesBridgeError::Http{e.status}};
    case SourcesErrorKind::Unavailable:
      return {SourcesBridgeError::Unavailable{}};
    case SourcesErrorKind::InvalidResponse:
      return {SourcesBridgeError::InvalidResponse{}};
    case SourcesErrorKind::SelectMediaServerUser:
      return {SourcesBridgeError::SelectMediaServerUser{}};
    case SourcesErrorKind::NoDirectPlayStream:
      return {SourcesBridgeError::NoDirectPlayStream{}};
    case SourcesErrorKind::InvalidConfiguration:
      return {SourcesBridgeError::InvalidConfiguration{}};
    case SourcesErrorKind::Cancelled:
      return {SourcesBridgeError::Cancelled{}};
  }
  return {SourcesBridgeError::Unavailable{}};
}

OnlineSubtitleError subtitle_error_of_task(const remote::SourcesBridgeError& e) {
  switch (e.kind) {
    case SourcesErrorKind::Cancelled:
      return {OnlineSubtitleError::Cancelled{}};
    case SourcesErrorKind::InvalidResponse:
      return {OnlineSubtitleError::InvalidResponse{}};
    case SourcesErrorKind::InvalidConfiguration:
      return {OnlineSubtitleError::InvalidConfiguration{}};
    default:
      return {OnlineSubtitleError::Unavailable{}};
  }
}

}  // namespace zandrel::remote_sources_ffi
