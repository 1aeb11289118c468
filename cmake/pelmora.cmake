# pel_component(<target> [TYPE SHARED|STATIC] [DEPS ...] [TEST_DEPS ...] [LABEL <label>])
#
# Builds every src/*.cpp of the calling folder into <target>, exports its include/ folder, and
# builds every tests/*_test.cpp into <target>_tests, one CTest entry per test case. Globbing keeps
# the folders independent: adding a file needs no edit of a shared list.
function(pel_component name)
  cmake_parse_arguments(A "" "TYPE;LABEL" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_TYPE)
    set(A_TYPE SHARED)
  endif()
  if(NOT A_LABEL)
    set(A_LABEL other)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    message(STATUS "${name}: no sources yet, skipped")
    return()
  endif()
  add_library(${name} ${A_TYPE} ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    pel_tests(${name}_tests SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS} LABEL ${A_LABEL})
  endif()
endfunction()

# Test programs are most of the build. Nothing reads their variables' debug information: line tables
# are what a sanitizer's report and a backtrace need.
set(PEL_TEST_DEBUG_INFO -g1 CACHE STRING "Debug information of test programs in Debug builds (-g for all of it)")
# Every test file parses GoogleTest, GoogleMock and much of the standard library; they are parsed
# once, in a header that pel_test_pch precompiles and every test program shares. A compiler cache
# does better without it (it cannot store what uses a precompiled header), so it is off where a
# launcher is set.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(pel_pch_default OFF)
else()
  set(pel_pch_default ON)
endif()
option(PEL_PRECOMPILED_HEADERS "Precompile the test framework's and the standard headers" ${pel_pch_default})

# The standard headers most of the tree's files read.
set(PEL_PRECOMPILED_STD_HEADERS <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)

# The header's owner: a program of its own, so that it is compiled as the test programs are
# (position-independent executable code) and no test program waits for another.
if(PEL_PRECOMPILED_HEADERS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pel_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(pel_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/pel_test_pch.cpp)
  target_link_libraries(pel_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  if(PEL_TEST_DEBUG_INFO)
    target_compile_options(pel_test_pch PRIVATE $<$<CONFIG:Debug>:${PEL_TEST_DEBUG_INFO}>)
  endif()
  target_precompile_headers(pel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${PEL_PRECOMPILED_STD_HEADERS})
endif()

# Test files are compiled a few to a unit: each unit parses the tree's headers and generates the
# inline functions and templates they use once for all its files. A file-local name must then be
# unique in its test program.
option(PEL_UNITY_BUILD "Compile test programs' files a few to a compile" ON)
set(PEL_UNITY_BATCH_SIZE 8 CACHE STRING "Test files in one compile of a unity build")

# pel_unity_alone(<file>...): test files of the calling folder compiled on their own, each of which
# defines a file-local name that another file of its test program also defines.
function(pel_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# pel_tests(<target> SOURCES ... [DEPS ...] [LABEL <label>])
#
# Each label has a target pel_tests_<label> that builds its test programs and what they need, for
# a build that runs only some labels.
function(pel_tests name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pel_testing GTest::gtest GTest::gmock Threads::Threads)
  # The tests that boot whole machines are the longest: CTest starts them first, so that on many
  # CPUs none of them is left to run alone at the end.
  set(cost 0)
  if(A_LABEL STREQUAL "system")
    set(cost 10)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${A_LABEL} TIMEOUT 300 COST ${cost})
  if(PEL_TEST_DEBUG_INFO)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:${PEL_TEST_DEBUG_INFO}>)
  endif()
  if(PEL_PRECOMPILED_HEADERS)
    target_precompile_headers(${name} REUSE_FROM pel_test_pch)
    # A test program whose flags the shared header does not fit reads the headers themselves; that
    # is slower, not wrong, and must not fail only the builds that precompile.
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
  endif()
  if(PEL_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PEL_UNITY_BATCH_SIZE})
    # A fixture in a file's anonymous namespace is no fault when the file is included in a unit.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
  set_target_properties(${name} PROPERTIES PEL_TEST_PROGRAM ON)
  pel_label_target(${A_LABEL} ${name})
endfunction()

# pel_built_targets(<var>): every library and program the tree defines, test programs and the test
# header's owner aside.
function(pel_built_targets var)
  set(result)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(test_program ${target} PEL_TEST_PROGRAM)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT test_program
         AND NOT target STREQUAL "pel_test_pch")
        list(APPEND result ${target})
      endif()
    endforeach()
  endwhile()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# pel_precompile_std_headers(): each library and program of the tree with six C++ files or more, test
# programs aside, parses the standard headers once, in a header of its own (its flags are its own:
# the 32-bit builds, hidden visibility). A precompiled header costs a compile and about 90 MB of
# disk: below six files it does not pay. Called once every folder is configured.
function(pel_precompile_std_headers)
  if(NOT PEL_PRECOMPILED_HEADERS)
    return()
  endif()
  pel_built_targets(targets)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count GREATER_EQUAL 6)
      target_precompile_headers(${target} PRIVATE ${PEL_PRECOMPILED_STD_HEADERS})
    endif()
  endforeach()
endfunction()

# The libraries and programs whose files share file-local names (or declare one name two ways),
# which a unit cannot hold together, and static libraries whose programs link only some of their
# files (a unit would bring every file's references).
set(PEL_UNITY_CLASHES plat_hive plat_nt pelmora_host_requests
    pelmora_diskmgr pelmora_cdm_functions qcfgwiz_model qcfgwiz_dialogs PelmoraAgnt qcfgwiz_pages_standin)

# pel_unity_libraries(): the tree's libraries and programs are compiled a few files to a unit as the
# test programs are, but for PEL_UNITY_CLASHES (a 32-bit copy follows its original). Called once
# every folder is configured.
function(pel_unity_libraries)
  if(NOT PEL_UNITY_BUILD)
    return()
  endif()
  pel_built_targets(targets)
  foreach(target ${targets})
    get_target_property(origin ${target} PEL_M32_FROM)
    if(NOT origin)
      set(origin ${target})
    endif()
    if(NOT origin IN_LIST PEL_UNITY_CLASHES)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PEL_UNITY_BATCH_SIZE})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()

# pel_label_target(<label> <target>...): adds targets to what pel_tests_<label> builds.
function(pel_label_target label)
  if(NOT TARGET pel_tests_${label})
    add_custom_target(pel_tests_${label})
  endif()
  add_dependencies(pel_tests_${label} ${ARGN})
endfunction()

# 32-bit builds. The product has 32-bit deliverables (an agent library, a checker program); they
# link 32-bit copies of the user-mode platform, built from the same sources with -m32 and without
# the sanitizers (their 32-bit runtimes are not everywhere). PEL_HAVE_M32 says whether the
# toolchain can do it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <thread>\nint main() { std::thread t([] {}); t.join(); }" PEL_HAVE_M32)
# Building 32-bit programs is not running them: some kernels have no 32-bit entry. There they run
# under QEMU's user-mode emulator where it is installed; PEL_M32_EMULATE takes that path on any
# kernel, to try it. The platform starts 32-bit programs through PEL_M32_EMULATOR when it is set. A
# test that runs a 32-bit program calls pel_m32_runs(<test target>) and skips, saying why, where
# PEL_RUN_M32 is 0.
include(CheckCXXSourceRuns)
option(PEL_M32_EMULATE "Run 32-bit programs under qemu-i386 even where the kernel runs them" OFF)
set(PEL_M32_EMULATOR "")
if(PEL_HAVE_M32)
  check_cxx_source_runs("int main() { return 0; }" PEL_CAN_RUN_M32)
  set(pel_m32_native ${PEL_CAN_RUN_M32})
  if(PEL_M32_EMULATE)
    set(pel_m32_native OFF)
  endif()
  if(NOT pel_m32_native)
    find_program(PEL_QEMU_I386 qemu-i386 DOC "QEMU's user-mode emulator for 32-bit x86 programs")
  endif()
  if(NOT pel_m32_native AND PEL_QEMU_I386)
    # The emulator counts once it runs a 32-bit program of this toolchain.
    set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/pel_m32_emulator)
    file(CONFIGURE OUTPUT ${probe_dir}/probe.cpp CONTENT "int main() { return 0; }\n")
    try_compile(pel_m32_probe_built ${probe_dir}/build SOURCES ${probe_dir}/probe.cpp
                COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32 COPY_FILE ${probe_dir}/probe)
    if(pel_m32_probe_built)
      execute_process(COMMAND ${PEL_QEMU_I386} ${probe_dir}/probe RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
      if(probe_result STREQUAL "0")
        set(PEL_M32_EMULATOR ${PEL_QEMU_I386})
      endif()
    endif()
    if(PEL_M32_EMULATOR)
      message(STATUS "32-bit programs run under ${PEL_M32_EMULATOR}")
    else()
      message(STATUS "32-bit programs cannot run here: their tests skip")
    endif()
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(pel_m32_native OR PEL_M32_EMULATOR)
  set(PEL_RUNS_M32 ON)
else()
  set(PEL_RUNS_M32 OFF)
endif()

set(PEL_M32_COMPILE_OPTIONS -m32 -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-multichar)

# pel_m32_target(<target>): gives a 32-bit target the flags of a 32-bit build in place of the
# directory's (which carry the sanitizers).
function(pel_m32_target target)
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${PEL_M32_COMPILE_OPTIONS}" LINK_OPTIONS "-m32")
endfunction()

# pel_m32_variant(<target32> FROM <target> [DEPS <32-bit targets>...]): a static 32-bit copy of a
# component, from the component's own sources and include folders.
function(pel_m32_variant name)
  cmake_parse_arguments(A "" "FROM" "DEPS" ${ARGN})
  if(NOT PEL_HAVE_M32 OR NOT TARGET ${A_FROM})
    return()
  endif()
  get_target_property(sources ${A_FROM} SOURCES)
  get_target_property(source_dir ${A_FROM} SOURCE_DIR)
  set(absolute)
  foreach(s ${sources})
    if(IS_ABSOLUTE ${s})
      list(APPEND absolute ${s})
    else()
      list(APPEND absolute ${source_dir}/${s})
    endif()
  endforeach()
  add_library(${name} STATIC ${absolute})
  set_target_properties(${name} PROPERTIES PEL_M32_FROM ${A_FROM})
  # A file that its own folder compiles alone is compiled alone here too.
  foreach(s ${absolute})
    get_source_file_property(alone ${s} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  get_target_property(includes ${A_FROM} INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(${name} PUBLIC ${includes})
  foreach(dep ${A_DEPS})
    # Header-only libraries lend their folders; linking them would pull their 64-bit dependencies.
    get_target_property(dep_type ${dep} TYPE)
    get_target_property(dep_imported ${dep} IMPORTED)
    if(dep_type STREQUAL "INTERFACE_LIBRARY" AND NOT dep_imported)
      get_target_property(dep_includes ${dep} INTERFACE_INCLUDE_DIRECTORIES)
      if(dep_includes)
        target_include_directories(${name} PUBLIC ${dep_includes})
      endif()
    else()
      target_link_libraries(${name} PUBLIC ${dep})
    endif()
  endforeach()
  pel_m32_target(${name})
endfunction()

# pel_m32_runs(<target>): defines PEL_RUN_M32 to 1 in <target> where this machine runs 32-bit programs.
function(pel_m32_runs target)
  if(PEL_RUNS_M32)
    target_compile_definitions(${target} PRIVATE PEL_RUN_M32=1)
  else()
    target_compile_definitions(${target} PRIVATE PEL_RUN_M32=0)
  endif()
endfunction()

# pel_ui_resources(<target> SOURCES <script>... [DEPENDS <file>...]): compiles the target's resource
# scripts (one per language) with pel_rescomp into a table the module registers at load. DEPENDS
# names the bitmaps and icons the scripts read.
function(pel_ui_resources target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  set(sources)
  foreach(s ${A_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  add_custom_command(OUTPUT ${out} COMMAND pel_rescomp ${out} ${sources}
                     DEPENDS pel_rescomp ${sources} ${A_DEPENDS} COMMENT "Compiling the resources of ${target}")
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE plat_ui)
endfunction()

# pel_unloadable(<target>): a library that leaves the process at its last FreeLibrary, so that its
# globals are made again at the next load. g++ marks some template and inline statics unique
# (STB_GNU_UNIQUE), which pins a library for the life of the process; this target's objects do
# without. Static libraries linked into it need the same.
function(pel_unloadable target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()
