# Project-wide flags and the helpers every package's CMakeLists.txt uses:
#   orvel_library([SOURCES ...] [DEPS ...])      the folder's static library
#   orvel_test([NAME n] [SOURCES ...] [DEPS ...] [LABELS ...] [TIMING filter] [PROCESSORS n])   a gtest binary
#   orvel_bench(NAME n SOURCES ... [DEPS ...])   a Google Benchmark binary
#   orvel_executable(NAME n SOURCES ... [DEPS ...])
# Without SOURCES a library takes the folder's *.cc files that are not tests,
# and a test takes the folder's *_test.cc files. TIMING is a gtest filter
# ("Chan.*:Run.*", or "*") of the binary's tests that wait on threads,
# processes or timers: they carry the ctest label `timing`, which
# scripts/stress repeats under load (the `integration` binaries, which
# start real servers, are not part of it).

# One cache serves every checkout on the machine: paths under the source
# folder are hashed relative to it, and the objects name no folder of their
# own (a test finds its data at run time, see testutil/paths.h).
find_program(ORVEL_CCACHE ccache)
set(ORVEL_CCACHE_MAXSIZE "5G" CACHE STRING "size bound of the compiler cache")
if(ORVEL_CCACHE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER /usr/bin/env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
        CCACHE_NOHASHDIR=1 "CCACHE_MAXSIZE=${ORVEL_CCACHE_MAXSIZE}" "${ORVEL_CCACHE}")
  endforeach()
endif()
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

# Unity builds: a target's sources compile in batches, one translation unit
# each, so the headers they share are read and instantiated once per batch.
# The batch includes its files relative to src/, so it reads the same in
# every checkout. A file that cannot share a unit (it clashes with another,
# or has flags of its own) is marked SKIP_UNITY_BUILD_INCLUSION. Files that
# were cut from one source and clash with their neighbours carry the same
# ORVEL_UNITY_GROUP: they compile together in a unit of their own, so that
# the compiler still inlines across them as it did in the one file.
option(ORVEL_UNITY "compile each target's sources in batches" ON)
set(ORVEL_UNITY_BATCH 8 CACHE STRING "sources per unity batch")

function(_orvel_unity target)
  get_target_property(sources ${target} SOURCES)
  set(alone "")
  set(batched "")
  set(groups "")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(group "${src}" ORVEL_UNITY_GROUP)
    get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${src}" COMPILE_OPTIONS)
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/src/" at)
    if(skip OR defs OR opts OR NOT at EQUAL 0 OR NOT abs MATCHES "\\.cc$")
      list(APPEND alone "${src}")
    elseif(group)
      list(APPEND groups "${group}")
      list(APPEND grouped_${group} "${abs}")
    else()
      list(APPEND batched "${abs}")
    endif()
  endforeach()
  set(units "")
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    list(SORT grouped_${group})
    set(content "")
    foreach(abs IN LISTS grouped_${group})
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${abs}")
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    _orvel_unity_write(${target} ${group} "${content}" unit)
    list(APPEND units "${unit}")
  endforeach()
  list(LENGTH batched n)
  if(n LESS 2)
    if(NOT units)
      return()
    endif()
    list(APPEND alone ${batched})
    set(batched "")
  endif()
  list(SORT batched)
  set(content "")
  set(count 0)
  set(index 0)
  foreach(abs IN LISTS batched)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${abs}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL ORVEL_UNITY_BATCH)
      _orvel_unity_write(${target} ${index} "${content}" unit)
      list(APPEND units "${unit}")
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    _orvel_unity_write(${target} ${index} "${content}" unit)
    list(APPEND units "${unit}")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${units})
endfunction()

function(_orvel_unity_write target index content out)
  set(path "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc")
  # Rewritten only when it changes, so a reconfigure rebuilds nothing.
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Runs when the folder's CMakeLists.txt is done, so that the source
# properties it sets after declaring the target are seen.
macro(_orvel_unity_later target)
  if(ORVEL_UNITY)
    cmake_language(DEFER CALL _orvel_unity ${target})
  endif()
endmacro()

# The libraries are only linked into this tree's executables, so thin
# archives (which name the object files instead of copying them) will do.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_program(ORVEL_LLD ld.lld)
if(ORVEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The flap and threshold arithmetic must give the same bits everywhere.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(ORVEL_WERROR)
  add_compile_options(-Werror)
endif()
# The ABSL_GUARDED_BY family names base::Mutex (base/mutex.h); g++ reads
# the annotations as nothing, so only a clang build proves them.
if(ORVEL_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEL_THREAD_SAFETY needs clang")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>
                      $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>)
endif()
if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' data per checked site makes each test binary hundreds of
  # megabytes, and the whole tree outgrew the disk of a small CI machine.
  # Without PIE that data needs no run-time relocations (a third of each
  # binary), and the line tables shrink to a fifth when compressed.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>"
                   -Wl,--compress-debug-sections=zlib)
endif()
if(ORVEL_TSAN)
  # The system's protobuf and absl are built without the sanitizer: their
  # headers must not take their sanitizer branches either (protobuf's map
  # fields grow two members there, so arena messages would be destroyed
  # with the wrong layout).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -U__SANITIZE_THREAD__)
  add_compile_definitions(ORVEL_THREAD_SANITIZER=1)
  add_link_options(-fsanitize=thread)
endif()

function(_orvel_names out_target out_prefix)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out_target} "orvel_${name}" PARENT_SCOPE)
  set(${out_prefix} "${rel}/" PARENT_SCOPE)
endfunction()

function(orvel_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _orvel_names(target prefix)
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_(test|fuzz|main)\\.cc$")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  _orvel_unity_later(${target})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

function(orvel_test)
  if(NOT ORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMING;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  _orvel_names(lib prefix)
  if(ARG_NAME)
    set(target "${lib}_${ARG_NAME}")
  else()
    set(target "${lib}_test")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  _orvel_unity_later(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} orvel_testutil GTest::gmock GTest::gtest_main)
  # Relative, so that the object is the same in every checkout (testutil/paths.h
  # finds the source folder at run time).
  file(RELATIVE_PATH testdata "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  target_compile_definitions(${target} PRIVATE ORVEL_TESTDATA_REL="${testdata}")
  if(ORVEL_SANITIZE)
    # A test body is mostly assertions, and the null, alignment, vptr and
    # pointer checks at each of their accesses cost a third of its compile
    # time. The code under test keeps every check.
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment,vptr,pointer-overflow)
  endif()
  # gtest_discover_tests loses the separators of a list of labels: each
  # test gets one label.
  if(ARG_LABELS AND ARG_TIMING)
    message(FATAL_ERROR "${target}: TIMING goes only with a binary without LABELS")
  endif()
  set(env "")
  if(ORVEL_TSAN)
    set(env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  set(props "")
  if(ARG_PROCESSORS)
    list(APPEND env PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}" ${env})
  elseif(ARG_TIMING STREQUAL "*")
    set(props PROPERTIES LABELS timing ${env})
  elseif(env)
    set(props PROPERTIES ${env})
  endif()
  if(NOT ARG_TIMING OR ARG_TIMING STREQUAL "*")
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}"
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${props})
    return()
  endif()
  # One binary, discovered twice: its timing tests and all the others.
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" TEST_FILTER "${ARG_TIMING}"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS timing ${env})
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" TEST_FILTER "-${ARG_TIMING}"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${props})
endfunction()

function(orvel_bench)
  if(NOT ORVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ORVEL_BENCH_COMPILE_ONLY)
    # Compiled against the tree's headers and libraries' interfaces, never
    # linked: what keeps the benchmarks from rotting, at the least cost.
    add_library(bench_${ARG_NAME} OBJECT ${ARG_SOURCES})
    target_link_libraries(bench_${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
    set_property(GLOBAL APPEND PROPERTY ORVEL_BENCHES bench_${ARG_NAME})
    return()
  endif()
  add_executable(bench_${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(bench_${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  set_target_properties(bench_${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  set_property(GLOBAL APPEND PROPERTY ORVEL_BENCHES bench_${ARG_NAME})
endfunction()

function(orvel_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()

# A libFuzzer target (the fuzz preset: clang, every library built with
# -fsanitize=fuzzer-no-link). Its seed corpus is the folders CORPUS names,
# relative to the package, testdata/fuzz/<name> when none is given; the
# list of targets and corpora goes to fuzz_targets.txt in the build folder,
# which scripts/fuzz reads.
function(orvel_fuzz)
  if(NOT ORVEL_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;CORPUS" ${ARGN})
  orvel_executable(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "testdata/fuzz/${ARG_NAME}")
  endif()
  set(dirs "")
  foreach(c IN LISTS ARG_CORPUS)
    file(GLOB found LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${c}")
    foreach(d IN LISTS found)
      if(IS_DIRECTORY "${d}")
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${d}")
        list(APPEND dirs "${rel}")
      endif()
    endforeach()
  endforeach()
  list(JOIN dirs " " line)
  set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_LINES "${ARG_NAME} ${line}")
  set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_TARGETS ${ARG_NAME})
endfunction()
