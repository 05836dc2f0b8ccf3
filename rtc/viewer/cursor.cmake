# cursor of the viewer: its library and tests.
# The remote computer's cursor over the video (font and image cursors, scaled for the DPI) and
# the display's DPI from its X resources.
pkg_check_modules(M1_VIEWER_XCURSOR REQUIRED IMPORTED_TARGET xcursor)

add_library(orvane_native_rtc_viewer_cursor STATIC
  src/remote_cursor.cpp
  src/viewer_dpi.cpp)
velmora_warnings(orvane_native_rtc_viewer_cursor)
target_include_directories(orvane_native_rtc_viewer_cursor PUBLIC include PRIVATE src)
# Image cursors are Base64 in the host's texts, decoded by the host's own strict rules.
target_link_libraries(orvane_native_rtc_viewer_cursor PUBLIC X11::X11
  PRIVATE X11::Xfixes PkgConfig::M1_VIEWER_XCURSOR orvane_native_rtc_host_core)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # One source, two programs: the readers and the scaling (no display) and a few cases on Xvfb.
  velmora_add_test(NAME orvane_viewer_cursor_tests PARSER
    SOURCES tests/remote_cursor_test.cpp
    LIBS orvane_native_rtc_viewer_cursor orvane_native_rtc_host_core GTest::gtest_main
    LABELS unit)
  velmora_add_test(NAME orvane_viewer_cursor_x11_tests
    SOURCES tests/remote_cursor_test.cpp
    LIBS orvane_native_rtc_viewer_cursor orvane_native_rtc_host_core velmora_testing X11::X11 X11::Xfixes
      GTest::gtest_main
    LABELS integration
    TIMEOUT 60)
  target_compile_definitions(orvane_viewer_cursor_x11_tests PRIVATE ORVANE_CURSOR_X11_TESTS=1)
endif()
