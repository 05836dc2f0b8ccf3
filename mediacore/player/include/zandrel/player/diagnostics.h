#pragma once
// The diagnostics package of one player: versions, system, its media and statistics, and the
// process-wide log lines.

#include <string>

#include "player_types.h"
#include "zandrel/player/player_shared.h"

namespace zandrel::player {

// "linux x86_64" on this build.
std::string diagnostics_system();
DiagnosticsReport build_diagnostics_report(const SharedRecords& records);
// Pretty-printed JSON (two spaces); a serialiser failure is PlayerError::Internal with its text.
std::string diagnostics_report_json(const DiagnosticsReport& report);

}  // namespace zandrel::player
