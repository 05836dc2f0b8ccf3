// orvane_native_rtc_peripheral: lends this X session's keyboard and mouse to the peer of the
// app's data-only session, and gives them back at once when asked, locked or cut off.

#include "m1/engine.h"
#include "m1/peripheral_source/source_run.h"

int main(int argc, char** argv) { return m1::peripheral::run_peripheral_source(argc, argv, m1_data_only_create); }
