# A phone's remote-desktop session through the whole runtime: approve to the viewer's
# "rtc_media_connected", with the real host program as the app's child under Xvfb and the
# engine's test host as the viewer; and the runtime's event-loop lag meanwhile. The host programs
# lie beside the benchmark, as beside the app. And the same through the remote service (its test
# build, the runtime in its driver program as the console user), alternating with the child road.
if(TARGET velmora_window_host AND TARGET velmora_service_stand_in AND TARGET m1_engine_test_host
   AND TARGET orvane_native_rtc_host AND TARGET orvane_remote_service_test_build AND TARGET velmora_dbus_fakes
   AND TARGET remote_host_runtime_driver)
  add_executable(remote_host_runtime_bench ${CMAKE_CURRENT_LIST_DIR}/remote_host_runtime_bench.cpp
    ${CMAKE_SOURCE_DIR}/testing/remote_service/service_fixture.cpp)
  velmora_warnings(remote_host_runtime_bench)
  target_include_directories(remote_host_runtime_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing/qt
    ${CMAKE_SOURCE_DIR}/window_host/tests)
  target_link_libraries(remote_host_runtime_bench PRIVATE velmora_window_host velmora_service_stand_in velmora_testing
    velmora_app_test_support velmora_bench_qt_main)
  set(remote_host_bench_dir ${CMAKE_BINARY_DIR}/bench/remote_host_runtime)
  set_target_properties(remote_host_runtime_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${remote_host_bench_dir})
  add_dependencies(remote_host_runtime_bench orvane_native_rtc_host m1_engine_test_host velmora_dbus_fakes
    orvane_remote_service_test_build orvane_service_client_test_build remote_host_runtime_driver)
  add_custom_command(TARGET remote_host_runtime_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:orvane_native_rtc_host>
      ${remote_host_bench_dir}/orvane_native_rtc_host)
  target_compile_definitions(remote_host_runtime_bench PRIVATE
    M1_ENGINE_TEST_HOST_WRAPPER="$<TARGET_FILE_DIR:m1_engine_test_host>/m1_engine_test_host_wrapper.sh"
    VELMORA_DBUS_FAKES="$<TARGET_FILE:velmora_dbus_fakes>"
    ORVANE_SERVICE_PROGRAM="$<TARGET_FILE:orvane_remote_service_test_build>"
    ORVANE_CLIENT_PROGRAM="$<TARGET_FILE:orvane_service_client_test_build>"
    FAKE_NATIVE_RTC_HOST=""
    RUNTIME_DRIVER="$<TARGET_FILE:remote_host_runtime_driver>"
    NATIVE_RTC_HOST="$<TARGET_FILE:orvane_native_rtc_host>")
endif()
