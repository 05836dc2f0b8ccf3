# Peer-to-peer answering side: a file session (stand-in brokered, SHA checked) against the raw
# data channel of the same webrtcbin backend, with the UI thread's timer lag.
if(TARGET velmora_app AND TARGET velmora_service_stand_in AND TARGET velmora_bench_qt_main)
  add_executable(p2p_bench ${CMAKE_CURRENT_LIST_DIR}/p2p_bench.cpp)
  velmora_warnings(p2p_bench)
  target_link_libraries(p2p_bench PRIVATE velmora_app velmora_service_stand_in velmora_bench_qt_main)
endif()
