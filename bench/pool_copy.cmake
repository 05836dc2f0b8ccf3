# A local folder copy of the shared pool into a share on tmpfs against `cp -r` of the same tree
# in the same run.
if(TARGET velmora_app)
  add_executable(pool_copy_bench ${CMAKE_CURRENT_LIST_DIR}/pool_copy_bench.cpp)
  velmora_warnings(pool_copy_bench)
  target_include_directories(pool_copy_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(pool_copy_bench PRIVATE velmora_app velmora_bench_transfers velmora_bench_qt_main)
endif()
