# A machine whose data disks carry crafted partition tables and boot sectors: it boots, and pcsim's
# layout, the disk service, the disk manager (tools/cdmctl) and the wizard's model (tools/wizmodel)
# each report a sound table right and refuse the others.
if(TARGET wizmodel AND TARGET cdmctl AND TARGET PelmoraCDM AND TARGET standin_Qbm)
  pel_tests(hostile_disks_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_disks_test.cpp
            DEPS plat_machine plat_win32 plat_scsi_disk LABEL system)
  add_dependencies(hostile_disks_system_tests wizmodel cdmctl PelmoraCDM Pelmoradrv standins pcsim)
  target_compile_definitions(
    hostile_disks_system_tests
    PRIVATE WIZMODEL="$<TARGET_FILE:wizmodel>" CDMCTL="$<TARGET_FILE:cdmctl>" PELMORA_CDM="$<TARGET_FILE:PelmoraCDM>"
            PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" STANDINS_DIR="${PEL_STANDINS_DIR}" PCSIM="$<TARGET_FILE:pcsim>")
endif()
