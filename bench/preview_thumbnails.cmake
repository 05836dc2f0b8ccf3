# Thumbnails of a 720p file through one preview context on the offscreen renderer, against a
# fresh renderer per picture and against seek, decode and sws_scale of the same positions.
if(TARGET zandrel_render_placebo AND TARGET zandrel_preview AND TARGET velmora_testing)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_PREVIEW_THUMBNAILS REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
  add_executable(bench_preview_thumbnails ${CMAKE_CURRENT_LIST_DIR}/preview_thumbnails_bench.cpp)
  velmora_warnings(bench_preview_thumbnails)
  target_include_directories(bench_preview_thumbnails PRIVATE ${CMAKE_SOURCE_DIR}/mediacore/render-placebo/src)
  target_link_libraries(bench_preview_thumbnails PRIVATE zandrel_render_placebo zandrel_preview zandrel_source
    velmora_testing PkgConfig::BENCH_PREVIEW_THUMBNAILS)
endif()
