# The screen-picture controller's load of 32 stored 640 × 640 pictures against bare QImageReader
# decodes of the same files in the same run, with the UI thread's timer lag.
if(TARGET velmora_app)
  add_executable(desktop_preview_load_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_preview_load_bench.cpp)
  velmora_warnings(desktop_preview_load_bench)
  target_include_directories(desktop_preview_load_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(desktop_preview_load_bench PRIVATE velmora_app velmora_bench_transfers velmora_bench_qt_main)
endif()
