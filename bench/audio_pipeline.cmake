# The audio worker at 150 % with three bands and dialogue boost into the unpaced null output,
# against ffmpeg's atempo and biquads on the same file; subtitle slots at 1080p against the
# libass filter's cost per frame.
if(TARGET zandrel_audio_pipeline AND TARGET zandrel_subtitles)
  add_executable(bench_audio_pipeline ${CMAKE_CURRENT_LIST_DIR}/audio_pipeline_bench.cpp)
  target_link_libraries(bench_audio_pipeline PRIVATE zandrel_audio_pipeline zandrel_subtitles zandrel_source
    benchmark::benchmark)
endif()
