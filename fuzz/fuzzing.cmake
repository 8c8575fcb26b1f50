# Included before any target when BROLT_FUZZ is on: the fuzz targets need a
# clang whose -fsanitize=fuzzer links, and every library they use built with
# its coverage. Without such a compiler they are skipped with a warning.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles("
  #include <cstddef>
  #include <cstdint>
  extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
  BROLT_FUZZER_LINKS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND BROLT_FUZZER_LINKS)
  add_compile_options(-fsanitize=fuzzer-no-link)
  file(GLOB BROLT_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
else()
  message(WARNING "BROLT_FUZZ: ${CMAKE_CXX_COMPILER} cannot link -fsanitize=fuzzer (clang with libFuzzer, e.g. "
                  "clang-22 and libclang-rt-22-dev); the fuzz targets are not built")
  set(BROLT_FUZZ OFF)
endif()
