// Filled in by its change.
#include "zandrel/remote_sources/records.h"
