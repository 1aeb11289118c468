# The machine's services with real processes: a small service program started at boot as SYSTEM,
# controlled through sc.exe and ControlService, its events in the log, its shutdown.
add_executable(test_service ${CMAKE_CURRENT_SOURCE_DIR}/support/test_service.cpp)
target_link_libraries(test_service PRIVATE plat_win32)
pel_tests(services_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/services_system_test.cpp
          DEPS plat_machine plat_win32 LABEL system)
add_dependencies(services_system_tests test_service pcsim)
target_compile_definitions(services_system_tests PRIVATE TEST_SERVICE="$<TARGET_FILE:test_service>"
                           PCSIM="$<TARGET_FILE:pcsim>")
