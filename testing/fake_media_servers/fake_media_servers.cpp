#include "fake_media_servers/fake_media_servers.h"
