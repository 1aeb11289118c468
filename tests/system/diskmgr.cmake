# The disk manager's classes in programs on a booted machine with the driver and the service
# installed by hand: disk names against the driver's records, the disk list with its volumes and a
# shrink, the driver binding from the install folder and the program's folder, the service's status
# record and request pipe, and who may do what with them.
if(TARGET pelmora_diskmgr AND TARGET PelmoraSvc AND TARGET pelmora_sys)
  add_executable(diskmgr_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/diskmgr_probe.cpp)
  target_link_libraries(diskmgr_probe PRIVATE pelmora_diskmgr)

  # pel_product_system_test(<target> <source>): a test on machines with the product installed by
  # hand (support/system_machine.h), with the files it copies in and the probe.
  function(pel_product_system_test name source)
    pel_tests(${name} SOURCES ${source} DEPS plat_machine plat_win32 LABEL system)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${PROJECT_SOURCE_DIR}/driver)
    add_dependencies(${name} diskmgr_probe PelmoraSvc Pelmoradrv pelmora_sys pcsim)
    target_compile_definitions(
      ${name} PRIVATE DISKMGR_PROBE="$<TARGET_FILE:diskmgr_probe>" PELMORA_SVC="$<TARGET_FILE:PelmoraSvc>"
                      PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" PELMORA_SYS="$<TARGET_FILE:pelmora_sys>"
                      PCSIM="$<TARGET_FILE:pcsim>")
  endfunction()
  pel_product_system_test(diskmgr_system_tests ${CMAKE_CURRENT_LIST_DIR}/diskmgr_test.cpp)
endif()
