# Sync snapshots: the reader of a 4 MiB, 16384-record document against nlohmann::json::parse of
# the same bytes, and the writer.
if(TARGET zandrel_store)
  add_executable(sync_document_bench sync_document_bench.cpp)
  velmora_warnings(sync_document_bench)
  target_link_libraries(sync_document_bench PRIVATE zandrel_store benchmark::benchmark)
endif()
