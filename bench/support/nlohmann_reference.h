#pragma once
// The reference the JSON reader benchmarks measure against: nlohmann::json::parse of the same
// document, which builds its tree only.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <string>

namespace nlohmann_reference {

// Registers BM_NlohmannParse over the bytes `document` gives; where it is called from a
// namespace-scope initialiser, it stands in the list where the call stands.
inline benchmark::internal::Benchmark* parse_benchmark(const std::string& (*document)()) {
  return benchmark::RegisterBenchmark("BM_NlohmannParse",
                                      [document](benchmark::State& state) {
                                        const std::string& doc = document();
                                        for (auto _ : state) {
                                          nlohmann::json j = nlohmann::json::parse(doc);
                                          benchmark::DoNotOptimize(j.size());
                                        }
                                        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
                                      })
      ->Unit(benchmark::kMillisecond);
}

}  // namespace nlohmann_reference
