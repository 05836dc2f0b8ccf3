// orvane_native_rtc_peripheral_viewer: injects the keyboard and mouse that a peer lends into
// this X session, for as long as the app's data-only session runs.

#include "m1/engine.h"
#include "m1/peripheral_sink/sink_run.h"

int main() { return m1::peripheral::run_peripheral_sink(m1_data_only_create); }
