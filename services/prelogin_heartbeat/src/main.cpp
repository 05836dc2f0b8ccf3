// The pre-login heartbeat service: keeps this computer visible to the account's other devices
// while nobody is signed in, with a device key that never leaves the machine.
#include "prelogin_heartbeat/service_program.h"

int main(int argc, char** argv) {
#ifdef ORVANE_PRELOGIN_HEARTBEAT_TEST_BUILD
  return orvane::prelogin::runPreloginProgram(argc, argv, true);
#else
  return orvane::prelogin::runPreloginProgram(argc, argv, false);
#endif
}
