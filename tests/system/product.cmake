# The product as a user meets it: the media the build lays out, the setup program run on a fresh
# machine, restarts, cached disks and the removal. `product_system_test` registers one such test
# file; the media target lays the media out first.
function(product_system_test name source)
  if(TARGET PelmoraSetup AND TARGET Qcfgwiz AND TARGET PelmoraCDM AND TARGET PelmoraSvc AND TARGET pelmora_sys AND TARGET qcfghost)
    pel_tests(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${source} DEPS plat_machine plat_hive plat_win32 LABEL system)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
    add_dependencies(${name} media pcsim msiexec_exe cachedemo qcfghost)
    target_compile_definitions(${name} PRIVATE PEL_MEDIA_DIR="${CMAKE_BINARY_DIR}/media" PCSIM="$<TARGET_FILE:pcsim>"
                                               CACHEDEMO="$<TARGET_FILE:cachedemo>" QCFGHOST="$<TARGET_FILE:qcfghost>")
  endif()
endfunction()

product_system_test(product_system_tests product_test.cpp)
product_system_test(product_failures_tests product_failures_test.cpp)
product_system_test(product_interactive_tests product_interactive_test.cpp)
if(TARGET product_interactive_tests AND TARGET cdmctl)
  add_dependencies(product_interactive_tests cdmctl)
  target_compile_definitions(product_interactive_tests PRIVATE CDMCTL="$<TARGET_FILE:cdmctl>")
endif()
product_system_test(product_powercut_tests product_powercut_test.cpp)
product_system_test(pcsim_product_tests pcsim_product_test.cpp)
