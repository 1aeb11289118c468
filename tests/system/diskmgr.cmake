# The disk manager's classes in programs on a booted machine with the driver and the service
# installed by hand: disk names against the driver's records, the driver binding from the install
# folder and the program's folder, the service's status record and request pipe.
if(TARGET pelmora_diskmgr AND TARGET PelmoraSvc AND TARGET pelmora_sys)
  add_executable(diskmgr_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/diskmgr_probe.cpp)
  target_link_libraries(diskmgr_probe PRIVATE pelmora_diskmgr)
  pel_tests(diskmgr_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/diskmgr_test.cpp DEPS plat_machine plat_win32
            LABEL system)
  target_include_directories(diskmgr_system_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(diskmgr_system_tests diskmgr_probe PelmoraSvc Pelmoradrv pelmora_sys pcsim)
  target_compile_definitions(
    diskmgr_system_tests PRIVATE DISKMGR_PROBE="$<TARGET_FILE:diskmgr_probe>" PELMORA_SVC="$<TARGET_FILE:PelmoraSvc>"
                                 PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" PELMORA_SYS="$<TARGET_FILE:pelmora_sys>"
                                 PCSIM="$<TARGET_FILE:pcsim>")
endif()
