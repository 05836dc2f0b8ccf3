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
  # The program with a host engine on loopback, driven by XTest on its own display; the viewer
  # presents through lavapipe, so the gpu lock.
  velmora_add_test(NAME orvane_viewer_input_program_tests
    SOURCES tests/viewer_input_program_test.cpp
    LIBS velmora_testing m1_viewer_session X11::X11 X11::Xtst X11::Xdamage X11::Xrandr GTest::gtest_main
    LABELS integration
    LOCK gpu
    TIMEOUT 180)
  add_dependencies(orvane_viewer_input_program_tests orvane_native_rtc_viewer m1_engine_test_host)
  target_compile_definitions(orvane_viewer_input_program_tests PRIVATE
    ORVANE_NATIVE_RTC_VIEWER="$<TARGET_FILE:orvane_native_rtc_viewer>"
    M1_ENGINE_TEST_HOST="$<TARGET_FILE:m1_engine_test_host>")
  target_include_directories(orvane_viewer_input_program_tests PRIVATE ${CMAKE_SOURCE_DIR}/rtc/host/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
