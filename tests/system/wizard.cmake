# wizard_test: the wizard library on a booted machine, run by qcfghost as the setup program runs it,
# with the disk-manager double beside it.
if(TARGET qcfghost AND TARGET qcfgwiz_cdm_double)
  pel_tests(wizard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizard_test.cpp
            DEPS plat_host plat_machine plat_hive plat_win32 plat_com LABEL system)
  add_dependencies(wizard_test qcfghost Qcfgwiz qcfgwiz_cdm_double)
  # The platform the library runs on stays loaded when the test unloads the library.
  target_link_libraries(wizard_test PRIVATE plat_ui plat_vds)
  target_link_options(wizard_test PRIVATE -Wl,--no-as-needed)
  target_compile_definitions(wizard_test PRIVATE QCFGHOST="$<TARGET_FILE:qcfghost>"
                                                 QCFGWIZ_LIBRARY="$<TARGET_FILE:Qcfgwiz>"
                                                 CDM_DOUBLE_LIBRARY="$<TARGET_FILE:qcfgwiz_cdm_double>")
endif()
