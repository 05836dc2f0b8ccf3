// The remote service: starts the remote-desktop host in the console user's session on request
// of that user's window host, and relays its lines over a seqpacket socket.
#include "remote_service/service_program.h"

int main(int argc, char** argv) {
#ifdef ORVANE_REMOTE_SERVICE_TEST_BUILD
  return orvane::remote::runServiceProgram(argc, argv, true);
#else
  return orvane::remote::runServiceProgram(argc, argv, false);
#endif
}
