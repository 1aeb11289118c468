# The custom actions of PelmoraMsiHelper.dll through msiexec.exe on a booted machine, run from the
# product's package, with the disk manager's entry points and the wizard library as recording
# stand-ins.
if(TARGET PelmoraMsiHelper AND TARGET qcfgwiz_stand_in AND TARGET test_actions)
  pel_tests(msihelper_system_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/msihelper_test.cpp
            DEPS plat_host plat_machine plat_hive plat_win32 LABEL system)
  add_dependencies(msihelper_system_tests PelmoraMsiHelper qcfgwiz_stand_in test_actions msiexec_exe)
  target_compile_definitions(
    msihelper_system_tests PRIVATE MSIHELPER_LIBRARY="$<TARGET_FILE:PelmoraMsiHelper>"
                                   WIZARD_STAND_IN="$<TARGET_FILE:qcfgwiz_stand_in>" TEST_ACTIONS="$<TARGET_FILE:test_actions>"
                                   PELMORA_PACKAGE="${PROJECT_SOURCE_DIR}/Utils/setup/package/Pelmora.msi")
endif()
