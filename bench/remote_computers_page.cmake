# The all-devices page with 32 computers and their 640 × 640 pictures against the stand-in,
# offscreen: the time to the first full frame against bare QImageReader decodes of the same PNGs
# plus one frame without pictures, in the same run; the UI thread's timer lag; and the decodes,
# paints and row changes of a silent refresh of the same list.
if(TARGET velmora_app AND TARGET velmora_service_stand_in)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  add_executable(remote_computers_page_bench ${CMAKE_CURRENT_LIST_DIR}/remote_computers_page_bench.cpp)
  velmora_warnings(remote_computers_page_bench)
  target_link_libraries(remote_computers_page_bench PRIVATE velmora_app velmora_service_stand_in velmora_testing
    velmora_app_test_support velmora_bench_transfers benchmark::benchmark Qt6::Test)
endif()
