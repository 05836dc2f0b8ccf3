# Thumbnails of a 24-megapixel JPEG and of a 1080p H.264 clip by the window host's maker (and
# the app's own fallback for the JPEG), against vipsthumbnail and ffmpegthumbnailer in the
# same run.
if(TARGET velmora_window_host)
  add_executable(bench_thumbnails ${CMAKE_CURRENT_LIST_DIR}/thumbnails_bench.cpp)
  target_link_libraries(bench_thumbnails PRIVATE velmora_window_host benchmark::benchmark)
endif()
