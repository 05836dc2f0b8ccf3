// Filled in by its change.
#include "zandrel/remote_sources/media_server.h"
