# The live renderer (queue, tick, present into a 720p window) against a bare libplacebo loop over
# the same surface and binding, same run, on Xvfb with lavapipe; and the cost of an unchanged tick.
if(TARGET zandrel_render_placebo AND TARGET velmora_testing)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_LIVE_RENDERER REQUIRED IMPORTED_TARGET x11 xdamage libavutil)
  add_executable(bench_live_renderer ${CMAKE_CURRENT_LIST_DIR}/live_renderer_bench.cpp)
  velmora_warnings(bench_live_renderer)
  target_include_directories(bench_live_renderer PRIVATE ${CMAKE_SOURCE_DIR}/mediacore/render-placebo/tests
    ${CMAKE_SOURCE_DIR}/mediacore/render-placebo/src)
  target_link_libraries(bench_live_renderer PRIVATE zandrel_render_placebo velmora_testing
    PkgConfig::BENCH_LIVE_RENDERER)
endif()
