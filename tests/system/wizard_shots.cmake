# wizard_shots_test: scripts/wizard-shots plays the setup's wizard on booted machines in en-US and
# ja-JP, over this build, and the test reads back the PNGs it wrote.
if(TARGET qcfghost AND TARGET qcfgwiz_cdm_double AND TARGET standins)
  find_package(ZLIB REQUIRED)
  pel_tests(wizard_shots_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizard_shots_test.cpp LABEL system)
  add_dependencies(wizard_shots_test pcsim qcfghost Qcfgwiz qcfgwiz_cdm_double standins)
  target_link_libraries(wizard_shots_test PRIVATE ZLIB::ZLIB)
  target_compile_definitions(wizard_shots_test PRIVATE WIZARD_SHOTS="${PROJECT_SOURCE_DIR}/scripts/wizard-shots"
                                                       PEL_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
