# The machine's services with real processes: a small service program started at boot as SYSTEM,
# controlled through sc.exe and ControlService, its events in the log, its shutdown.
add_executable(test_service ${CMAKE_CURRENT_SOURCE_DIR}/support/test_service.cpp)
target_link_libraries(test_service PRIVATE plat_win32)
pel_tests(services_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/services_system_test.cpp
          DEPS plat_machine plat_win32 LABEL system)
add_dependencies(services_system_tests test_service pcsim)
target_compile_definitions(services_system_tests PRIVATE TEST_SERVICE="$<TARGET_FILE:test_service>"
                           PCSIM="$<TARGET_FILE:pcsim>")
# The same service as a 32-bit program, which the service manager starts as it starts the product's.
if(TARGET plat_win32_32 AND PEL_RUNS_M32)
  add_executable(test_service32 ${CMAKE_CURRENT_SOURCE_DIR}/support/test_service.cpp)
  target_link_libraries(test_service32 PRIVATE plat_win32_32)
  pel_m32_target(test_service32)
  add_dependencies(services_system_tests test_service32)
  target_compile_definitions(services_system_tests PRIVATE TEST_SERVICE32="$<TARGET_FILE:test_service32>")
else()
  target_compile_definitions(services_system_tests PRIVATE TEST_SERVICE32="")
endif()
