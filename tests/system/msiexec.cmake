# msiexec.exe on a booted machine: the shipped package description installed, updated and removed
# with a custom-action library in place of the disk manager's, each checked step failed in turn and
# rolled back, and the refusals with their exit codes.
add_library(test_actions MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/test_actions.cpp)
target_link_libraries(test_actions PRIVATE plat_win32)
set_target_properties(test_actions PROPERTIES OUTPUT_NAME "PelmoraCDM" PREFIX "" SUFFIX ".dll"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/actions)
pel_tests(msiexec_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msiexec_test.cpp
          DEPS plat_host plat_machine plat_hive plat_win32 LABEL system)
add_dependencies(msiexec_system_tests test_actions msiexec_exe)
target_include_directories(msiexec_system_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(msiexec_system_tests PRIVATE TEST_ACTIONS="$<TARGET_FILE:test_actions>"
                           PELMORA_PACKAGE="${PROJECT_SOURCE_DIR}/Utils/setup/package/Pelmora.msi")
