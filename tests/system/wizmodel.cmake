# The wizard's model as a program on a booted machine with the disk manager, the benchmark double
# and the boot-memory checker stand-in beside it: disks, statuses, recommendations, the system
# check, and a shrink through the wizard library behind the shrink progress dialog.
if(TARGET wizmodel AND TARGET PelmoraCDM AND TARGET standin_Qbm AND TARGET Qcfgwiz)
  pel_tests(wizmodel_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wizmodel_test.cpp DEPS plat_machine plat_win32
            LABEL system)
  add_dependencies(wizmodel_system_tests wizmodel PelmoraCDM Pelmoradrv Qcfgwiz standins pcsim)
  target_compile_definitions(
    wizmodel_system_tests PRIVATE WIZMODEL="$<TARGET_FILE:wizmodel>" PELMORA_CDM="$<TARGET_FILE:PelmoraCDM>"
                                  QCFGWIZ_LIBRARY="$<TARGET_FILE:Qcfgwiz>"
                                  PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" STANDINS_DIR="${PEL_STANDINS_DIR}"
                                  PCSIM="$<TARGET_FILE:pcsim>")
endif()
