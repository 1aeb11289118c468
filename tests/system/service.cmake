# The cache service as a process on booted machines with the driver, installed by hand: the setup
# disk added at boot, a delayed start, what standard users may do, the console run and its end.
if(TARGET pelmora_diskmgr AND TARGET PelmoraSvc AND TARGET pelmora_sys)
  pel_tests(service_system_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
            DEPS plat_machine plat_win32 LABEL system)
  target_include_directories(service_system_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/driver)
  add_dependencies(service_system_tests diskmgr_probe PelmoraSvc Pelmoradrv pelmora_sys pcsim)
  target_compile_definitions(
    service_system_tests PRIVATE DISKMGR_PROBE="$<TARGET_FILE:diskmgr_probe>" PELMORA_SVC="$<TARGET_FILE:PelmoraSvc>"
                                 PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" PELMORA_SYS="$<TARGET_FILE:pelmora_sys>"
                                 PCSIM="$<TARGET_FILE:pcsim>")
endif()
