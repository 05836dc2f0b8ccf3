// The engine's link measurements and link budget.

#include "engine_impl.h"
#include "engine_log.h"

using namespace m1;

void M1Engine::stats_tick() {}

void M1Engine::update_route(int32_t, int32_t, const char*) {}

void M1Engine::evaluate_link_budget(const LinkSnapshot&, bool) {}

void M1Engine::apply_quality_request(std::string_view) {}

LanAvailability M1Engine::lan_availability() { return {}; }

void M1Engine::publish_lan_status(const LanAvailability&) {}

void M1Engine::apply_link_budget() {}

bool M1Engine::apply_start_bitrate() { return true; }
