#include "zandrel/remote_sources/error.h"

namespace zandrel::remote {

std::string to_string(const SourcesBridgeError& e) {
  switch (e.kind) {
    case SourcesErrorKind::Unauthorized:
      return "Unauthorized";
    case SourcesErrorKind::InvalidPath:
      return "InvalidPath";
    case SourcesErrorKind::Http:
      return "Http " + std::to_string(e.status);
    case SourcesErrorKind::Unavailable:
      return "Unavailable";
    case SourcesErrorKind::InvalidResponse:
      return "InvalidResponse";
    case SourcesErrorKind::SelectMediaServerUser:
      return "SelectMediaServerUser";
    case SourcesErrorKind::NoDirectPlayStream:
      return "NoDirectPlayStream";
    case SourcesErrorKind::InvalidConfiguration:
      return "InvalidConfiguration";
    case SourcesErrorKind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

}  // namespace zandrel::remote
