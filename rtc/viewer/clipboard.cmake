# clipboard of the viewer: its library and tests.
# Text copied here goes to the host and the host's text becomes the CLIPBOARD selection, over the
# X selection code the host shares (its own connection on a thread of its own).
add_library(orvane_native_rtc_viewer_clipboard STATIC src/viewer_clipboard.cpp)
velmora_warnings(orvane_native_rtc_viewer_clipboard)
target_include_directories(orvane_native_rtc_viewer_clipboard PUBLIC include PRIVATE src)
target_link_libraries(orvane_native_rtc_viewer_clipboard PUBLIC Threads::Threads
  PRIVATE orvane_native_rtc_host_core X11::X11)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # A few cases on a private Xvfb, with another client of the test as the other application.
  velmora_add_test(NAME orvane_viewer_clipboard_tests THREADED
    SOURCES tests/viewer_clipboard_test.cpp
    LIBS orvane_native_rtc_viewer_clipboard orvane_native_rtc_host_core velmora_testing X11::X11 GTest::gtest_main
    LABELS integration
    TIMEOUT 120)
  target_include_directories(orvane_viewer_clipboard_tests PRIVATE ${CMAKE_SOURCE_DIR}/rtc/host/tests)
endif()
