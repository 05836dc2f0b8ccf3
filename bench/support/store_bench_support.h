#pragma once
// What the media store benchmarks share: a private folder for the process and fresh store files
// in it.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zandrel/shared/store.h"

namespace store_bench {

// A new private folder from the mkdtemp template `tmpl`.
inline std::filesystem::path make_folder(std::string tmpl) { return std::filesystem::path(mkdtemp(tmpl.data())); }

// A new store file `name` in `folder`: the file of an earlier run is removed first.
inline std::shared_ptr<zandrel::storage::Store> fresh_store(const std::filesystem::path& folder,
                                                            const std::string& name) {
  std::filesystem::remove(folder / name);
  return zandrel::storage::Store::open((folder / name).string());
}

// Runs the benchmarks of the program, then removes its folder.
inline int run_and_remove(int argc, char** argv, const std::filesystem::path& folder) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace store_bench
