# Library scans on tmpfs: an unchanged rescan against find(1) listing the same tree, and a first
# scan's write transaction against raw prepared inserts of the same rows.
if(TARGET zandrel_store)
  add_executable(library_scan_bench library_scan_bench.cpp)
  velmora_warnings(library_scan_bench)
  target_link_libraries(library_scan_bench PRIVATE zandrel_store PkgConfig::ZANDREL_SQLITE benchmark::benchmark)
endif()
