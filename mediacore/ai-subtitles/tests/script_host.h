#pragma once
// The shared scripted host over the engine's own scheduler object, which the engine tests also
// inspect directly.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zandrel/ai_subtitles/cache_keys.h"
#include "zandrel/ai_subtitles/records.h"
#include "zandrel/ai_subtitles/scheduler.h"
#include "zandrel/test_support/ai_script_host.h"

namespace zandrel::testing_host {

class EngineScriptHost : public ScriptHost {
 public:
  explicit EngineScriptHost(WindowConfig config)
      : ScriptHost(SchedulerChannel{
            [this](const std::string& update, std::vector<float> samples) -> std::optional<std::string> {
              auto result = scheduler.apply(update, std::move(samples));
              if (auto* doc = std::get_if<std::string>(&result)) return std::move(*doc);
              return std::nullopt;
            },
            [this](uint64_t id) { return scheduler.take_run_samples(id); }}),
        scheduler(config) {}

  Scheduler scheduler;
};

}  // namespace zandrel::testing_host
