#include "zandrel/player/player.h"
