# The on-screen controls (layout, hit tests, timers, pointer routing) and their cairo/pango
# painter. The controls hand the renderer pictures; they know neither X nor the GPU.
pkg_check_modules(M1_VIEWER_PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)

add_library(orvane_native_rtc_viewer_overlay STATIC
  src/viewer_controls.cpp
  src/overlay_painter.cpp)
velmora_warnings(orvane_native_rtc_viewer_overlay)
target_include_directories(orvane_native_rtc_viewer_overlay PUBLIC include PRIVATE src)
target_link_libraries(orvane_native_rtc_viewer_overlay PUBLIC m1_viewer_session PRIVATE PkgConfig::M1_VIEWER_PANGOCAIRO)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # Logic on an injected clock with a counting painter; the painter on real cairo and pango.
  velmora_add_test(NAME orvane_viewer_overlay_tests
    SOURCES tests/viewer_controls_test.cpp tests/overlay_painter_test.cpp
    LIBS orvane_native_rtc_viewer_overlay GTest::gtest_main
    LABELS unit
    TIMEOUT 60)
endif()
