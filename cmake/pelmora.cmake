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

# pel_tests(<target> SOURCES ... [DEPS ...] [LABEL <label>])
function(pel_tests name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pel_testing GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${A_LABEL} TIMEOUT 300)
endfunction()

# 32-bit builds. The product has 32-bit deliverables (an agent library, a checker program); they
# link 32-bit copies of the user-mode platform, built from the same sources with -m32 and without
# the sanitizers (their 32-bit runtimes are not everywhere). PEL_HAVE_M32 says whether the
# toolchain can do it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <thread>\nint main() { std::thread t([] {}); t.join(); }" PEL_HAVE_M32)
# Building 32-bit programs is not running them: some kernels have no 32-bit entry. A test that runs
# a 32-bit program calls pel_m32_runs(<test target>) and skips, saying why, where PEL_RUN_M32 is 0.
include(CheckCXXSourceRuns)
if(PEL_HAVE_M32)
  check_cxx_source_runs("int main() { return 0; }" PEL_CAN_RUN_M32)
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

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
  if(PEL_CAN_RUN_M32)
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
