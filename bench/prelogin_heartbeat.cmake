# Pre-login heartbeat: one heartbeat (a fresh nonce, the P-256 signature and a fresh TLS POST
# by libcurl) against `curl --data-binary` posting the same body, both to the service stand-in.
if(TARGET orvane_prelogin_heartbeat_core AND TARGET velmora_service_stand_in_program)
  add_executable(prelogin_heartbeat_bench ${CMAKE_CURRENT_LIST_DIR}/prelogin_heartbeat_bench.cpp)
  velmora_warnings(prelogin_heartbeat_bench)
  target_link_libraries(prelogin_heartbeat_bench PRIVATE orvane_prelogin_heartbeat_core velmora_testing
    benchmark::benchmark)
  target_compile_definitions(prelogin_heartbeat_bench PRIVATE
    SERVICE_STAND_IN_PROGRAM="$<TARGET_FILE:velmora_service_stand_in_program>")
  add_dependencies(prelogin_heartbeat_bench velmora_service_stand_in_program)
endif()
