# The peer-to-peer offering side against the raw data channel of the same peer binding, both over
# 127.0.0.1 in one run: a whole-file download (staging on tmpfs, hashed, committed) through the
# service stand-in and this computer's answering side, and the range reader.
if(TARGET velmora_app AND TARGET velmora_service_stand_in)
  add_executable(p2p_offer_bench ${CMAKE_CURRENT_LIST_DIR}/p2p_offer_bench.cpp)
  velmora_warnings(p2p_offer_bench)
  target_include_directories(p2p_offer_bench PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/testing/qt)
  target_link_libraries(p2p_offer_bench PRIVATE velmora_app velmora_service_stand_in velmora_testing
    velmora_bench_qt_main)
endif()
