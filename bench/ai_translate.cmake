# AI translation through the dlopen-ed exports: 32 concurrent translate calls against a loopback
# chat endpoint that answers after 200 ms, beside curl --parallel posting the same bodies, and
# how soon a cancel ends a call whose answer is held.
if(TARGET zandrel_mediacore AND TARGET velmora_chat_endpoint)
  add_executable(ai_translate_bench ai_translate_bench.cpp)
  velmora_warnings(ai_translate_bench)
  add_dependencies(ai_translate_bench zandrel_mediacore zandrel_hostbind_headers)
  target_include_directories(ai_translate_bench PRIVATE ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(ai_translate_bench PRIVATE zandrel_ffi_sys velmora_chat_endpoint benchmark::benchmark
    ${CMAKE_DL_LIBS})
  target_compile_definitions(ai_translate_bench PRIVATE
    ZANDREL_MEDIACORE_LIBRARY="$<TARGET_FILE:zandrel_mediacore>")
endif()
