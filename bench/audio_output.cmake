# The PulseAudio output's CPU time for a minute of stereo against pacat on the same private
# server, and the audio clock's read time under its writer against a relaxed atomic load.
if(TARGET zandrel_platform_linux AND TARGET velmora_testing)
  add_executable(bench_audio_output ${CMAKE_CURRENT_LIST_DIR}/audio_output_bench.cpp)
  velmora_warnings(bench_audio_output)
  target_link_libraries(bench_audio_output PRIVATE zandrel_platform_linux velmora_testing benchmark::benchmark)
endif()
