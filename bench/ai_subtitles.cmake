# AI subtitles engine: applying a recognised window into a large job, the Update read and
# result write against nlohmann::json parse and dump of the same documents, the cue index
# ingest, and taking a window's samples.
if(TARGET zandrel_ai_subtitles)
  add_executable(ai_subtitles_bench ai_subtitles_bench.cpp)
  velmora_warnings(ai_subtitles_bench)
  target_link_libraries(ai_subtitles_bench PRIVATE zandrel_ai_subtitles benchmark::benchmark)
endif()
