# wizard_boot_test: the full wizard on a booted machine, run by qcfghost with the benchmark double and
# the boot-memory checker beside the library.
if(TARGET qcfghost AND TARGET qcfgwiz_cdm_double AND TARGET standins)
  pel_tests(wizard_boot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizard_boot_test.cpp
            DEPS plat_host plat_machine plat_hive plat_win32 plat_com LABEL system)
  add_dependencies(wizard_boot_test qcfghost Qcfgwiz qcfgwiz_cdm_double standins)
  target_link_libraries(wizard_boot_test PRIVATE plat_ui plat_vds)
  target_link_options(wizard_boot_test PRIVATE -Wl,--no-as-needed)
  target_compile_definitions(wizard_boot_test PRIVATE QCFGHOST="$<TARGET_FILE:qcfghost>"
                                                      QCFGWIZ_LIBRARY="$<TARGET_FILE:Qcfgwiz>"
                                                      CDM_DOUBLE_LIBRARY="$<TARGET_FILE:qcfgwiz_cdm_double>"
                                                      PEL_STANDINS_DIR="${PEL_STANDINS_DIR}")
endif()
