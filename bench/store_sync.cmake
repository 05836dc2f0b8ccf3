# Media store sync on tmpfs: the first export hashing 64 files of 16 MiB against openssl dgst of
# the same files (and the export again from the digest cache), and merge_sync of 16384 records
# against raw SQLite doing the same writes in one transaction.
if(TARGET zandrel_store)
  add_executable(store_sync_bench store_sync_bench.cpp)
  velmora_warnings(store_sync_bench)
  target_link_libraries(store_sync_bench PRIVATE zandrel_store PkgConfig::ZANDREL_SQLITE benchmark::benchmark)
endif()
