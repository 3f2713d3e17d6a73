# Shared build settings and the helpers every component uses.

set(TR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports overlapping copies, overflows, bounds and uninitialised reads
  # inside std::string, std::optional and std::variant that cannot happen, and
  # frees of "unallocated objects" inside std::future's result holders.
  list(APPEND TR_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-maybe-uninitialized -Wno-array-bounds
       -Wno-stringop-overread -Wno-free-nonheap-object)
endif()

# A clang test build carries the libFuzzer harnesses too: the code is compiled
# once with libFuzzer's coverage hooks (no-ops outside a harness), so one tree
# serves the tests and the fuzz runs instead of compiling everything twice.
set(TR_FUZZERS OFF)
if(TR_FUZZ OR (TR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  set(TR_FUZZERS ON)
endif()

if(TR_SANITIZE AND NOT TR_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The coverage hooks go where the harnesses look: the component libraries
# and the harnesses. Test programs and test fixtures go without (in a unity
# build of a test program the hooks cost about a fifth of its compile time).
set(TR_FUZZ_COVERAGE)
if(TR_FUZZERS AND NOT TR_FUZZ)
  set(TR_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

# Test programs and fuzz harnesses in the sanitized tree are compiled without
# optimisation: the code under test is the libraries' (optimised as
# configured), and a test program's long bodies of expectations cost two to
# three times as much to compile at -O1 as at -O0 under the sanitizers.
set(TR_TEST_OPTIONS)
if(TR_SANITIZE AND NOT TR_FUZZ)
  set(TR_TEST_OPTIONS -O0)
endif()

# lld links the sanitized programs several times faster than ld.bfd.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=lld)
endif()
if(TR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: a target's sources are compiled a few at a time as one unit
# (CMake's UNITY_BUILD in GROUP mode), which parses the shared headers (gtest,
# json, the standard library) once per group instead of once per file and
# emits each inline template once, with its sanitizer instrumentation. Files
# that declare the same file-scope name (helpers in anonymous namespaces,
# constants, macros) are put in different groups; the names are read from
# each file's column-one declarations, as the code is formatted.
# TR_UNITY=OFF compiles every file on its own.
option(TR_UNITY "Compile each target's sources in groups of TR_UNITY_GROUP_SIZE files" ON)
set(TR_UNITY_GROUP_SIZE 16 CACHE STRING "Most files compiled together as one unit")
if(TR_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ reports a type with a field of a file-local type whenever the file is
  # included, as every file of a unit is; it is fine in a source file.
  list(APPEND TR_WARNINGS -Wno-subobject-linkage)
endif()

# The file-scope names a source file declares (see above).
function(tr_unity_names file out)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_#]")
  set(names)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#[ \t]*define[ \t]+(${id})")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(#|namespace|using namespace|using ${id}::|extern \"C\"|template|TEST|TYPED_TEST|INSTANTIATE_|REGISTER_)")
      # nothing declared here (using-declarations name what exists elsewhere)
    elseif(line MATCHES "^(MATCHER|MATCHER_P[0-9]*|ACTION|ACTION_P[0-9]*)\\((${id})")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^((static|inline|constexpr|const|thread_local|struct|class|union|enum|alignas\\([^)]*\\)) )*(struct|class|union|enum class|enum struct|enum)[ \t]+(alignas\\([^)]*\\)[ \t]+)?(${id})")
      list(APPEND names "${CMAKE_MATCH_5}")
    elseif(line MATCHES "^using[ \t]+(${id})[ \t]*=")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[^(=]*[ \t*&](${id})[ \t]*(=|\\{|;|\\[)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[^(]*[ \t*&](${id})[ \t]*\\(")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(${id})[ \t]*\\(" AND NOT CMAKE_MATCH_1 MATCHES "^[A-Z0-9_]+$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# tr_unity(<target>): group the target's C++ sources as described above.
# A source with the property TR_NO_UNITY stays on its own.
function(tr_unity target)
  if(NOT TR_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(candidates)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    get_source_file_property(alone "${src}" TR_NO_UNITY)
    get_source_file_property(own_options "${src}" COMPILE_OPTIONS)
    if(alone OR own_options OR NOT EXISTS "${src}")
      continue()
    endif()
    list(APPEND candidates "${src}")
  endforeach()
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  # First fit: each file joins the first group that is not full and shares
  # no name with it.
  set(groups 0)
  foreach(src IN LISTS candidates)
    tr_unity_names("${src}" names)
    set(chosen -1)
    foreach(g RANGE ${groups})
      if(g EQUAL groups)
        break()
      endif()
      list(LENGTH group_${g}_files size)
      if(size GREATER_EQUAL TR_UNITY_GROUP_SIZE)
        continue()
      endif()
      set(clash OFF)
      foreach(n IN LISTS names)
        if(n IN_LIST group_${g}_names)
          set(clash ON)
          break()
        endif()
      endforeach()
      if(NOT clash)
        set(chosen ${g})
        break()
      endif()
    endforeach()
    if(chosen EQUAL -1)
      set(chosen ${groups})
      math(EXPR groups "${groups} + 1")
    endif()
    list(APPEND group_${chosen}_files "${src}")
    list(APPEND group_${chosen}_names ${names})
  endforeach()
  math(EXPR last "${groups} - 1")
  foreach(g RANGE ${last})
    list(LENGTH group_${g}_files size)
    if(size GREATER 1)
      set_source_files_properties(${group_${g}_files} TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP "${target}_${g}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# tr_component(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library with public headers in include/ and its sources in src/.
function(tr_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(C_SOURCES)
    add_library(${C_NAME} STATIC ${C_SOURCES})
    target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    target_compile_options(${C_NAME} PRIVATE ${TR_WARNINGS} ${TR_FUZZ_COVERAGE})
    tr_unity(${C_NAME})
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${C_NAME} INTERFACE ${C_DEPS})
  endif()
endfunction()

# tr_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name])
# One GoogleTest executable; each of its suites is registered with ctest.
# Suites run beside each other and beside other programs' suites; those
# that share something of the machine's (a device every process sees) name
# it as a RESOURCE_LOCK and ctest runs them one at a time.
function(tr_test)
  if(TR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${T_NAME} PRIVATE ${TR_WARNINGS} ${TR_TEST_OPTIONS})
  tr_unity(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tr_register_gtest_suites(${T_NAME} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} RESOURCE_LOCK "${T_RESOURCE_LOCK}")
endfunction()

# tr_register_gtest_suites(<target> TIMEOUT s [LABELS ...] [RESOURCE_LOCK name])
# One ctest entry per GoogleTest suite of the program, named after the suite
# (ctest -R <Suite> picks it; the output names the failing case). The list
# is taken from the program after each link, as gtest_discover_tests does.
set(TR_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tr_gtest_suites.cmake)
set(TR_TEST_COSTS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt)
set(TR_TEST_PACED ${CMAKE_CURRENT_LIST_DIR}/test_paced.txt)
function(tr_register_gtest_suites target)
  cmake_parse_arguments(S "" "TIMEOUT;RESOURCE_LOCK" "LABELS" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  list(JOIN S_LABELS "," labels)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${target}>" -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "OUT=${tests_file}" -D "TIMEOUT=${S_TIMEOUT}" -D "LABELS=${labels}"
            -D "RESOURCE_LOCK=${S_RESOURCE_LOCK}" -D "COSTS=${TR_TEST_COSTS}"
            -D "PACED=${TR_TEST_PACED}" -P "${TR_GTEST_SUITES_SCRIPT}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# tr_fuzzer(NAME <target> SOURCES ... [DEPS ...])
# A libFuzzer harness, built in a clang tree (the fuzz tree or the clang test
# tree). The harnesses share one
# fixed budget of fuzzing time (TR_FUZZ_BUDGET_SECONDS, in CPU seconds), so adding
# a harness does not lengthen the test run; tr_register_fuzz_runs() turns them
# into bounded ctest runs once every component has been read.
set(TR_FUZZ_BUDGET_SECONDS 180 CACHE STRING "Fuzzing time shared by all harnesses in the test run")
set(TR_FUZZ_MIN_SECONDS 1 CACHE STRING "Least time any one harness runs")
function(tr_fuzzer)
  if(NOT TR_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_compile_options(${F_NAME} PRIVATE ${TR_WARNINGS} ${TR_FUZZ_COVERAGE} ${TR_TEST_OPTIONS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TR_FUZZ_HARNESSES ${F_NAME})
  set_property(GLOBAL PROPERTY TR_FUZZ_CORPUS_${F_NAME} ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
endfunction()

# Each harness runs for its share of the budget; any finding fails its run.
function(tr_register_fuzz_runs)
  get_property(harnesses GLOBAL PROPERTY TR_FUZZ_HARNESSES)
  list(LENGTH harnesses count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR seconds "${TR_FUZZ_BUDGET_SECONDS} / ${count}")
  if(seconds LESS TR_FUZZ_MIN_SECONDS)
    set(seconds ${TR_FUZZ_MIN_SECONDS})
  endif()
  message(STATUS "Fuzzing: ${count} harnesses, ${seconds} s each")
  foreach(name IN LISTS harnesses)
    get_property(corpus GLOBAL PROPERTY TR_FUZZ_CORPUS_${name})
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${seconds} -rss_limit_mb=2048 -print_final_stats=1 ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
endfunction()

# tr_bench(NAME <target> SOURCES ... [DEPS ...])
function(tr_bench)
  if(TR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  # In the sanitized tree the benchmarks are only compiled and linked (their
  # figures come from the Release tree), so they build like the tests there.
  target_compile_options(${B_NAME} PRIVATE ${TR_WARNINGS} ${TR_TEST_OPTIONS})
endfunction()

# tr_standard_component(NAME <c> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The usual shape of a component folder, picked up by pattern so that new
# files need no edit here:
#   src/*.cpp            the library (INTERFACE when there are none)
#   tests/*_test.cpp     one test program <c>-tests
#   tests/e2e/*_test.cpp one test program <c>-e2e-tests, label e2e (E2E_LOCK:
#                        a RESOURCE_LOCK its suites take)
#   fuzz/*_fuzz.cpp      one libFuzzer harness each, fuzz-<c>-<name>
# Tests see TR_TEST_DATA_DIR (tests/data of the component) and
# TR_BINARY_DIR (the build tree, for programs built from tests/support).
function(tr_standard_component)
  cmake_parse_arguments(C "" "NAME;E2E_LOCK" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*/*.cpp)
  list(SORT sources)
  tr_component(NAME ${C_NAME} SOURCES ${sources} DEPS ${C_DEPS} PRIVATE_DEPS ${C_PRIVATE_DEPS})

  set(defs TR_TEST_DATA_DIR="${dir}/tests/data" TR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(tests AND NOT TR_FUZZ)
    list(SORT tests)
    file(GLOB test_helpers CONFIGURE_DEPENDS ${dir}/tests/*_util.cpp)
    tr_test(NAME ${C_NAME}-tests SOURCES ${tests} ${test_helpers} DEPS ${C_NAME} ${C_TEST_DEPS})
    target_compile_definitions(${C_NAME}-tests PRIVATE ${defs})
    target_include_directories(${C_NAME}-tests PRIVATE ${dir}/src ${dir}/tests)
  endif()
  file(GLOB e2e CONFIGURE_DEPENDS ${dir}/tests/e2e/*_test.cpp)
  if(e2e AND NOT TR_FUZZ)
    list(SORT e2e)
    tr_test(NAME ${C_NAME}-e2e-tests SOURCES ${e2e} ${test_helpers} DEPS ${C_NAME} ${C_TEST_DEPS}
            LABELS e2e TIMEOUT 600 RESOURCE_LOCK "${C_E2E_LOCK}")
    target_compile_definitions(${C_NAME}-e2e-tests PRIVATE ${defs})
    target_include_directories(${C_NAME}-e2e-tests PRIVATE ${dir}/src ${dir}/tests)
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    string(REPLACE "tr-" "" short ${C_NAME})
    tr_fuzzer(NAME fuzz-${short}-${stem} SOURCES ${f} DEPS ${C_NAME} ${C_TEST_DEPS})
    if(TARGET fuzz-${short}-${stem})
      target_include_directories(fuzz-${short}-${stem} PRIVATE ${dir}/src)
    endif()
  endforeach()
endfunction()

# Precompiled headers (on in the sanitized test tree, TR_PCH=OFF without):
# the standard library, JSON and, in test programs, GoogleTest take several
# seconds of each compiled unit to parse under these flags, more than many
# units' own code. Each set of flags gets one header compiled once, which
# every target built with those flags reuses: the libraries (-O1 with the
# fuzz coverage hooks), the other -O1 code (the application, test services),
# test programs (-O0, with GoogleTest), benchmarks (-O0), and the fuzz
# harnesses (-O0 with the hooks). tr_precompile_all() assigns them once every folder has declared
# its targets; a source with options of its own (an instruction set) is
# compiled without.
if(NOT DEFINED TR_PCH)
  set(TR_PCH ${TR_SANITIZE})
endif()
set(TR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

function(tr_pch_donor kind options)
  set(donor tr-pch-${kind})
  if(TARGET ${donor})
    return()
  endif()
  set(src "${CMAKE_BINARY_DIR}/pch/${donor}.cpp")
  if(NOT EXISTS "${src}")
    file(WRITE "${src}" "// Only the precompiled header is built from this target.\n")
  endif()
  add_library(${donor} STATIC "${src}")
  target_link_libraries(${donor} PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(${donor} PRIVATE ${TR_WARNINGS} ${options} -pthread)
  set(headers ${TR_PCH_HEADERS})
  if(kind STREQUAL "test")
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${donor} PRIVATE ${headers})
endfunction()

function(tr_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tr_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tr_precompile_all)
  if(NOT TR_PCH)
    return()
  endif()
  tr_pch_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^tr-pch-")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options OR NOT "-Wall" IN_LIST options)
      # generated sources (the embedded assets) and the like
      continue()
    endif()
    set(hooks OFF)
    if(TR_FUZZ_COVERAGE AND "${TR_FUZZ_COVERAGE}" IN_LIST options)
      set(hooks ON)
    endif()
    set(unoptimised OFF)
    if(TR_TEST_OPTIONS AND "${TR_TEST_OPTIONS}" IN_LIST options)
      set(unoptimised ON)
    endif()
    if(hooks AND unoptimised)
      set(kind fuzz)
      set(kind_options ${TR_FUZZ_COVERAGE} ${TR_TEST_OPTIONS})
    elseif(hooks)
      set(kind lib)
      set(kind_options ${TR_FUZZ_COVERAGE})
    elseif(unoptimised)
      # GoogleTest's header only for the programs that use it: a benchmark
      # may have a `testing` namespace of its own.
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(libs AND "GTest::gtest" IN_LIST libs)
        set(kind test)
      else()
        set(kind bench)
      endif()
      set(kind_options ${TR_TEST_OPTIONS})
    else()
      set(kind plain)
      set(kind_options)
    endif()
    tr_pch_donor(${kind} "${kind_options}")
    target_precompile_headers(${target} REUSE_FROM tr-pch-${kind})
    # The header is only taken by units built as it was, and some targets
    # get -pthread from the libraries they use.
    target_compile_options(${target} PRIVATE -pthread)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(NOT IS_ABSOLUTE "${src}")
        set(src "${source_dir}/${src}")
      endif()
      get_source_file_property(own_options "${src}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(own_options)
        set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
