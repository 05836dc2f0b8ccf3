# Remote service: round trips of a 1 KiB candidate line from the window host's bridge through
# the service to an echoing host and back, against the same host as a direct child on pipes;
# and the bridge's UI-thread lag meanwhile. Needs root (the service runs as root, the bridge as
# another uid).
if(TARGET orvane_remote_service_test_build AND TARGET native_rtc_bridge_driver AND TARGET velmora_dbus_fakes)
  add_executable(remote_service_bench ${CMAKE_CURRENT_LIST_DIR}/remote_service_bench.cpp
    ${CMAKE_SOURCE_DIR}/testing/remote_service/service_fixture.cpp)
  velmora_warnings(remote_service_bench)
  target_link_libraries(remote_service_bench PRIVATE velmora_testing benchmark::benchmark)
  target_compile_definitions(remote_service_bench PRIVATE
    VELMORA_DBUS_FAKES="$<TARGET_FILE:velmora_dbus_fakes>"
    ORVANE_SERVICE_PROGRAM="$<TARGET_FILE:orvane_remote_service_test_build>"
    ORVANE_CLIENT_PROGRAM="$<TARGET_FILE:orvane_service_client_test_build>"
    FAKE_NATIVE_RTC_HOST="$<TARGET_FILE:fake_native_rtc_host>"
    BRIDGE_DRIVER="$<TARGET_FILE:native_rtc_bridge_driver>")
  add_dependencies(remote_service_bench velmora_dbus_fakes orvane_remote_service_test_build
    orvane_service_client_test_build fake_native_rtc_host native_rtc_bridge_driver)
endif()
