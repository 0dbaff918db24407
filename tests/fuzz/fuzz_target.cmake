# velkor_fuzz_target(name SOURCES...) : the libFuzzer program name.cpp (of the
# folder that calls it) over a static library of the project's sources it
# checks (paths from the repository root), both under ASan and UBSan. Each
# fuzz folder is a project of its own that includes this file.
set(VELKOR_FUZZ_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

function(velkor_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(common -O2 -gline-tables-only -fno-omit-frame-pointer -Wall -Wextra -Werror)
  list(TRANSFORM A_SOURCES PREPEND ${VELKOR_FUZZ_ROOT}/)

  add_library(${name}_code STATIC ${A_SOURCES})
  target_include_directories(${name}_code PUBLIC ${VELKOR_FUZZ_ROOT})
  target_compile_options(${name}_code PRIVATE ${common} ${sanitizers} -fsanitize=fuzzer-no-link)

  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE ${common} ${sanitizers} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE ${sanitizers} -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${name}_code)
endfunction()
