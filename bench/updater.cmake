# Updater: applying a binary patch to a 200 MiB build against `zstd -d --patch-from` of an
# equivalent patch, in the same run (files under /dev/shm when it exists).
if(TARGET orvane_updater_core AND TARGET updater_fixtures)
  add_executable(updater_bench ${CMAKE_CURRENT_LIST_DIR}/updater_patch_bench.cpp)
  velmora_warnings(updater_bench)
  target_link_libraries(updater_bench PRIVATE orvane_updater_core updater_fixtures benchmark::benchmark_main)
endif()
