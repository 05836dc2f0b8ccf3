# input of the viewer: its library and tests.
# Keyboard and mouse capture: the window-free rules (records, pacing, mapping, shortcuts) and the
# X side (key codes through the host's key tables, the keyboard grab).
add_library(orvane_native_rtc_viewer_input STATIC
  src/viewer_input.cpp
  src/viewer_keys.cpp)
velmora_warnings(orvane_native_rtc_viewer_input)
target_include_directories(orvane_native_rtc_viewer_input PUBLIC include PRIVATE src)
target_link_libraries(orvane_native_rtc_viewer_input PUBLIC X11::X11
  PRIVATE m1_viewer_session orvane_native_rtc_host_core)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  velmora_add_test(NAME orvane_viewer_input_tests
    SOURCES tests/viewer_input_test.cpp
    LIBS orvane_native_rtc_viewer_input m1_viewer_session GTest::gtest_main
    LABELS unit)
  velmora_add_test(NAME orvane_viewer_keys_tests
    SOURCES tests/viewer_keys_test.cpp
    LIBS orvane_native_rtc_viewer_input velmora_testing X11::X11 X11::Xtst GTest::gtest_main
    LABELS integration
    TIMEOUT 60)
endif()
