# Media library: export call rate through the dlopen-ed binding layer, local source reads.
if(TARGET zandrel_mediacore_probe)
  add_executable(mediacore_binding_bench mediacore_binding_bench.cpp)
  velmora_warnings(mediacore_binding_bench)
  add_dependencies(mediacore_binding_bench zandrel_mediacore_probe zandrel_probe_headers)
  target_include_directories(mediacore_binding_bench PRIVATE
    ${CMAKE_BINARY_DIR}/mediacore/hostbind ${CMAKE_BINARY_DIR}/mediacore/ffi-sys/tests/hostbind)
  target_link_libraries(mediacore_binding_bench PRIVATE zandrel_ffi_sys benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(mediacore_binding_bench PRIVATE
    ZANDREL_PROBE_LIBRARY="$<TARGET_FILE:zandrel_mediacore_probe>")
endif()

add_executable(mediacore_source_bench mediacore_source_bench.cpp)
velmora_warnings(mediacore_source_bench)
target_link_libraries(mediacore_source_bench PRIVATE zandrel_source benchmark::benchmark)
