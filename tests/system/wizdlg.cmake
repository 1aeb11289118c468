# wizdlg_test: the wizard library's stand-alone dialogs and installer-time functions on a booted
# machine, run by qcfghost as the setup program and the custom actions run them.
if(TARGET qcfghost AND TARGET qcfgwiz_cdm_double)
  pel_tests(wizdlg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizdlg_test.cpp
            DEPS plat_host plat_machine plat_hive plat_win32 plat_com LABEL system)
  add_dependencies(wizdlg_test qcfghost Qcfgwiz qcfgwiz_cdm_double)
  target_compile_definitions(wizdlg_test PRIVATE QCFGHOST="$<TARGET_FILE:qcfghost>"
                                                 QCFGWIZ_LIBRARY="$<TARGET_FILE:Qcfgwiz>"
                                                 CDM_DOUBLE_LIBRARY="$<TARGET_FILE:qcfgwiz_cdm_double>")
endif()
