# The NVC partition, the dump files and the boot record made by a program on a booted machine, and
# what pcsim shows of them before and after a restart.
if(TARGET pelmora_diskmgr AND TARGET pcsim AND TARGET diskpart_exe)
  add_executable(nvc_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/nvc_probe.cpp)
  target_link_libraries(nvc_probe PRIVATE pelmora_diskmgr)
  pel_tests(nvc_partition_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nvc_partition_test.cpp
            DEPS plat_machine plat_win32 LABEL system)
  add_dependencies(nvc_partition_system_tests nvc_probe pcsim diskpart_exe)
  target_compile_definitions(nvc_partition_system_tests PRIVATE NVC_PROBE="$<TARGET_FILE:nvc_probe>"
                                                                PCSIM="$<TARGET_FILE:pcsim>")
endif()
