// Control-thread cases (control_harness.h).
#include "control_harness.h"
