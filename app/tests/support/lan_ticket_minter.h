#pragma once

// The tests mint their LAN tickets with the stand-in's minter, so that both mint alike.
#include "../../../testing/service_stand_in/lan_ticket_minter.h"
