# What the stand-alone fuzz builds (tests/*/fuzz/CMakeLists.txt) share; each
# includes this right after its project(). scripts/fuzz configures every one in
# a build directory of its own. Everything is built with clang's libFuzzer
# coverage instrumentation and the address and undefined-behaviour
# sanitizers, so the fuzzer sees the library code it reaches, not only the
# target.
#
#   zrpti_fuzz_layers(DIR...)
#     Builds the named parts of the tree (platform, src/core, ...) here.
#   zrpti_add_fuzzer(NAME name SOURCES ... [LIBS ...] [INCLUDES ...])
#     One libFuzzer executable.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
endif()

get_filename_component(ZRPTI_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# The main build's warnings and include roots; symbols keep their default
# visibility, as nothing here is a shared library of ours.
add_library(zrpti_build_flags INTERFACE)
target_compile_options(zrpti_build_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(zrpti_build_flags INTERFACE
  ${ZRPTI_ROOT}/include ${ZRPTI_ROOT}/src ${ZRPTI_ROOT}/platform/include)

function(zrpti_fuzz_layers)
  foreach(dir ${ARGN})
    get_filename_component(binary_dir ${dir} NAME)
    add_subdirectory(${ZRPTI_ROOT}/${dir} ${binary_dir})
  endforeach()
endfunction()

function(zrpti_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_link_libraries(${F_NAME} PRIVATE zrpti_build_flags ${F_LIBS})
  # libFuzzer's main is linked here only. --no-as-needed keeps the runtime
  # stand-ins loaded: the library looks them up among the loaded libraries.
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer -Wl,--no-as-needed)
endfunction()
