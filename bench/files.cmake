# File layer: folder-archive write+read against tar, SHA-256 against sha256sum (both in the
# same run, on /dev/shm).
if(TARGET velmora_files)
  add_executable(files_bench ${CMAKE_CURRENT_LIST_DIR}/files_archive_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/files_sha256_bench.cpp)
  velmora_warnings(files_bench)
  target_link_libraries(files_bench PRIVATE velmora_files benchmark::benchmark_main)
endif()
