#include "domain/remote_desktop/desktop_remote_session.h"

namespace velmora {

bool DesktopRemoteState::interrupted() const {
  return status == "failed" && (failureCode == "host_offline" || failureCode == "host_capture_failed" ||
                                failureCode == "host_input_failed" || failureCode == "host_transport_failed");
}

bool DesktopRemoteState::blocksReconnect() const {
  return failureCode == "access_lost" || status == "closed" || status == "rejected" || status == "stopping";
}

}  // namespace velmora
