# Shared build settings and the two helpers every folder uses.

set(GM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
                -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
                -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(GM_WERROR)
  list(APPEND GM_WARNINGS -Werror)
endif()

if(GM_SANITIZE AND GM_TSAN)
  message(FATAL_ERROR "GM_SANITIZE and GM_TSAN cannot be combined")
endif()
if(GM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(GM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(GM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT GM_SANITIZE)
    message(FATAL_ERROR "GM_FUZZ needs clang and GM_SANITIZE")
  endif()
  # Coverage for every library, not only the fuzz targets' own files; the sanitizer runtime
  # supplies the coverage callbacks to binaries that do not link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# gm_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per folder; includes are rooted at the repository so that code says
# #include "platform/value/value.h".
function(gm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${GM_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# gm_test(NAME SOURCES ... [DEPS ...])
function(gm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${GM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ENVIRONMENT "GM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# gm_folder(NAME [DEPS ...] [PUBLIC_DEPS ...])
# A folder's library from its *.cpp files and its test binary from its *_test.cpp files.
function(gm_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  gm_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PUBLIC_DEPS ${ARG_PUBLIC_DEPS})
  if(tests)
    gm_test(${name}_tests SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
