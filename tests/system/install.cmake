# The product installed on a booted machine through PelmoraCDM.dll's entry points, as the installer
# package runs them: driver package and service, a restart, the RAM cache on and off, the removal.
if(TARGET PelmoraCDM AND TARGET cdmctl AND TARGET PelmoraSvc AND TARGET pelmora_sys)
  pel_tests(install_system_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/install_test.cpp DEPS plat_machine plat_win32
            pel_standin LABEL system)
  add_dependencies(install_system_tests PelmoraCDM cdmctl PelmoraSvc Pelmoradrv pelmora_sys pcsim WdfCoInstaller01009
                   cachedemo standins)
  target_compile_definitions(
    install_system_tests
    PRIVATE PELMORA_CDM="$<TARGET_FILE:PelmoraCDM>" CDMCTL="$<TARGET_FILE:cdmctl>" PELMORA_SVC="$<TARGET_FILE:PelmoraSvc>"
            PELMORADRV_DLL="$<TARGET_FILE:Pelmoradrv>" PELMORA_SYS="$<TARGET_FILE:pelmora_sys>" PCSIM="$<TARGET_FILE:pcsim>"
            WDF_COINSTALLER="$<TARGET_FILE:WdfCoInstaller01009>" CACHEDEMO="$<TARGET_FILE:cachedemo>"
            PELMORA_INF="${PROJECT_SOURCE_DIR}/driver/Pelmora.inf" PLANTED_PROGRAM="${PEL_STANDINS_DIR}/PelmoraNotify.exe")
endif()
