# Folder downloads as one archive: the archive transfers (ticket from the service stand-in,
# decoding into a staging folder, commit) against `curl -o` of the same `/archive` URL of this
# system's LAN server, 10,000 files, 127.0.0.1, in the same run.
if(TARGET velmora_app AND TARGET velmora_service_stand_in AND TARGET velmora_bench_qt_main)
  add_executable(remote_archive_bench ${CMAKE_CURRENT_LIST_DIR}/remote_archive_bench.cpp)
  velmora_warnings(remote_archive_bench)
  target_include_directories(remote_archive_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(remote_archive_bench PRIVATE velmora_app velmora_service_stand_in velmora_bench_transfers velmora_bench_qt_main)
endif()
