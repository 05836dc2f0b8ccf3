# Remote sources: the operation reader on a resolve with 5,000 siblings against
# nlohmann::json::parse of the same bytes.
if(TARGET zandrel_remote_sources)
  add_executable(sources_operation_bench sources_operation_bench.cpp)
  velmora_warnings(sources_operation_bench)
  target_link_libraries(sources_operation_bench PRIVATE zandrel_remote_sources benchmark::benchmark)
endif()
