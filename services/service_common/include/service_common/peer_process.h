#pragma once

// What the services know of the process at the other end of a client connection.
namespace orvane::service {

// Whether the process a pidfd names has not ended yet. It asks without a signal: a signal,
// even 0, to another user's process needs CAP_KILL, which a unit need not grant.
bool pidfdAlive(int pidfd);

}  // namespace orvane::service
