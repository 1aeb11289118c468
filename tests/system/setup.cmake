# The setup program as a process of booted machines: every refusal with its result code, exit code
# and box, the silent and the interactive install, the update after a restart, the detector and the
# start menu. The real Qcfgwiz.dll runs the wizard over the real disk manager; a stand-in of the
# wizard answers where a test makes the wizard fail; a custom-action library stands in for the disk
# manager's installer entry points.
if(TARGET PelmoraSetup AND TARGET test_actions AND TARGET Qcfgwiz AND TARGET PelmoraCDM)
  pel_tests(setup_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/setup_test.cpp DEPS plat_machine plat_hive
            plat_win32 LABEL system)
  target_include_directories(setup_system_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  add_dependencies(setup_system_tests PelmoraSetup Qcfgwiz PelmoraCDM qcfgwiz_standin test_actions standin_Qdd
                   msiexec_exe pcsim)
  target_compile_definitions(
    setup_system_tests PRIVATE PELMORA_SETUP="$<TARGET_FILE:PelmoraSetup>" QCFGWIZ_STANDIN="$<TARGET_FILE:qcfgwiz_standin>"
                               TEST_ACTIONS="$<TARGET_FILE:test_actions>" QDD_STANDIN="$<TARGET_FILE:standin_Qdd>"
                               PELMORA_PACKAGE="${PROJECT_SOURCE_DIR}/Utils/setup/package/Pelmora.msi"
                               PCSIM="$<TARGET_FILE:pcsim>" QCFGWIZ="$<TARGET_FILE:Qcfgwiz>"
                               PELMORA_CDM="$<TARGET_FILE:PelmoraCDM>")
  # With the product's own libraries, the whole product installs on a fresh machine and goes again.
  if(TARGET WdfCoInstaller01009 AND TARGET PelmoraSvc AND TARGET pelmora_sys AND TARGET PelmoraMsiHelper)
    add_dependencies(setup_system_tests WdfCoInstaller01009 PelmoraSvc Pelmoradrv PelmoraLSL pelmora_sys
                     PelmoraMsiHelper standin_PelmoraNotify)
    target_compile_definitions(
      setup_system_tests PRIVATE WDF_COINSTALLER="$<TARGET_FILE:WdfCoInstaller01009>"
                                 PELMORA_SVC="$<TARGET_FILE:PelmoraSvc>" PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>"
                                 PELMORA_LSL="$<TARGET_FILE:PelmoraLSL>" PELMORA_SYS="$<TARGET_FILE:pelmora_sys>"
                                 PELMORA_INF="${PROJECT_SOURCE_DIR}/driver/Pelmora.inf"
                                 PELMORA_MSIHELPER="$<TARGET_FILE:PelmoraMsiHelper>"
                                 PELMORA_NOTIFY="$<TARGET_FILE:standin_PelmoraNotify>")
  endif()
endif()
