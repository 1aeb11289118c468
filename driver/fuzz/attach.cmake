# Named by the fuzz preset as the project's include file: once the whole tree is configured, with
# its compile options in place, the fuzz targets join it. Nothing else of the tree needs to know.
set(PEL_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt)
cmake_language(DEFER CALL include "${PEL_FUZZ_TARGETS}")
set(PEL_CHKENV_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/../../Utils/chkenv/fuzz/CMakeLists.txt)
cmake_language(DEFER CALL include "${PEL_CHKENV_FUZZ_TARGETS}")
set(PEL_DISKMGR_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/../../Utils/diskmgr/fuzz/CMakeLists.txt)
cmake_language(DEFER CALL include "${PEL_DISKMGR_FUZZ_TARGETS}")
set(PEL_INF_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/../../platform/win32/fuzz/CMakeLists.txt)
cmake_language(DEFER CALL include "${PEL_INF_FUZZ_TARGETS}")
set(PEL_SETUP_FUZZ_TARGETS ${CMAKE_CURRENT_LIST_DIR}/../../Utils/setup/fuzz/CMakeLists.txt)
cmake_language(DEFER CALL include "${PEL_SETUP_FUZZ_TARGETS}")
