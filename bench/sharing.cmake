# Manifest scan and hash of a shared folder against find | sha256sum over the same tree.
if(TARGET velmora_app)
  add_executable(bench_sharing ${CMAKE_CURRENT_LIST_DIR}/sharing_manifest_bench.cpp)
  target_link_libraries(bench_sharing PRIVATE velmora_app benchmark::benchmark)
endif()
