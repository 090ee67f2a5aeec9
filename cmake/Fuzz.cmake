# Fuzz targets (FERROVEL_FUZZ). With clang every target is a libFuzzer binary
# and all code is built with coverage instrumentation. Any other compiler links
# the targets with a small driver that runs the given inputs once, so the seed
# corpus in tests/fuzz/corpus/NAME still runs as a regression test (under the
# sanitizers with FERROVEL_SANITIZE).
set(FERROVEL_FUZZ_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(FERROVEL_FUZZ_LIBFUZZER ON)
  # Coverage for every translation unit; -O1 with line tables keeps the
  # build short and the crash stacks readable.
  add_compile_options(-fsanitize=fuzzer-no-link -O1 -gline-tables-only)
endif()

# ferrovel_fuzz_target(NAME DEPS ...): fuzz_NAME from tests/fuzz/NAME_fuzz.cpp,
# with a ctest case that runs its seed corpus.
function(ferrovel_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS} ferrovel_warnings)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(FERROVEL_FUZZ_LIBFUZZER)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name} -runs=0 ${corpus})
  else()
    target_sources(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/standalone_main.cpp)
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name} ${corpus})
  endif()
  set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz)
endfunction()
