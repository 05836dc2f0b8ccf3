# Remote sources: a 5 MB Jellyfin items page through parse_items_reply (lower-cased keys, the
# models) against nlohmann::json::parse of the same bytes.
if(TARGET zandrel_remote_sources)
  add_executable(media_server_models_bench media_server_models_bench.cpp)
  velmora_warnings(media_server_models_bench)
  target_link_libraries(media_server_models_bench PRIVATE zandrel_remote_sources benchmark::benchmark)
endif()
