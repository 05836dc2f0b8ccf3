// Playback commands through the exports (player_host.h).
#include "player_host.h"
