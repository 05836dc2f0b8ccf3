# Keyboard and mouse sharing: from the lending display's devices to the event at a client on the
# borrowing display, beside the same events injected directly with XTest there.
if(TARGET orvane_native_rtc_peripheral_test_build AND TARGET orvane_native_rtc_peripheral_viewer_test_build)
  find_package(X11 REQUIRED)
  add_executable(peripheral_sharing_bench ${CMAKE_CURRENT_LIST_DIR}/peripheral_sharing_bench.cpp)
  velmora_warnings(peripheral_sharing_bench)
  target_include_directories(peripheral_sharing_bench PRIVATE ${CMAKE_SOURCE_DIR}/rtc/peripheral_source/tests)
  target_link_libraries(peripheral_sharing_bench PRIVATE velmora_testing X11::X11 X11::Xi X11::Xtst
    benchmark::benchmark_main)
  target_compile_definitions(peripheral_sharing_bench PRIVATE
    ORVANE_PERIPHERAL_SOURCE_TEST_BUILD="$<TARGET_FILE:orvane_native_rtc_peripheral_test_build>"
    ORVANE_PERIPHERAL_SINK_TEST_BUILD="$<TARGET_FILE:orvane_native_rtc_peripheral_viewer_test_build>")
  add_dependencies(peripheral_sharing_bench orvane_native_rtc_peripheral_test_build
    orvane_native_rtc_peripheral_viewer_test_build)
endif()
