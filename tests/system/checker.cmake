# checker_test: machines of every kind the installation checker must tell apart, booted in the test,
# and the (32-bit) PelmoraChkEnv.exe run in each as a process.
if(TARGET PelmoraChkEnv)
  pel_tests(checker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/checker_test.cpp
            DEPS plat_host plat_machine plat_scsi_disk plat_hive LABEL system)
  # The 32-bit checker where this machine runs 32-bit programs, else the 64-bit build of it.
  set(checker_program PelmoraChkEnv)
  if(TARGET PelmoraChkEnv64)
    set(checker_program PelmoraChkEnv64)
  endif()
  add_dependencies(checker_test ${checker_program})
  target_compile_definitions(checker_test PRIVATE CHKENV_PROGRAM="$<TARGET_FILE:${checker_program}>")
endif()
