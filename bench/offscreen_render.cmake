# The offscreen renderer (render_frame_to_rgba of 720p pictures with a user shader) against a
# bare libplacebo loop on the same shared headless device, same run.
if(TARGET zandrel_render_placebo)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_OFFSCREEN_RENDER REQUIRED IMPORTED_TARGET libplacebo libavutil)
  add_executable(bench_offscreen_render ${CMAKE_CURRENT_LIST_DIR}/offscreen_render_bench.cpp)
  velmora_warnings(bench_offscreen_render)
  target_include_directories(bench_offscreen_render PRIVATE ${CMAKE_SOURCE_DIR}/mediacore/render-placebo/src)
  target_link_libraries(bench_offscreen_render PRIVATE zandrel_render_placebo PkgConfig::BENCH_OFFSCREEN_RENDER)
endif()
