#include "service_common/peer_process.h"

#include <cerrno>
#include <poll.h>

namespace orvane::service {

bool pidfdAlive(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends.
  return ready == 0;
}

}  // namespace orvane::service
