# A phone's file request served over the relay: the remote-request coordinator's upload of a
# 256 MiB share file on tmpfs against `curl -F file=@…` to the same upload URL of the service
# stand-in (on a thread of its own), HTTPS on 127.0.0.1, in the same run.
if(TARGET velmora_app AND TARGET velmora_service_stand_in AND TARGET velmora_bench_qt_main)
  add_executable(relay_upload_bench ${CMAKE_CURRENT_LIST_DIR}/relay_upload_bench.cpp)
  velmora_warnings(relay_upload_bench)
  target_include_directories(relay_upload_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(relay_upload_bench PRIVATE velmora_app velmora_service_stand_in velmora_bench_transfers velmora_bench_qt_main)
endif()
