# Shared warning and sanitizer settings, carried by an interface target.
add_library(ferrovel_warnings INTERFACE)
target_compile_options(ferrovel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
if(FERROVEL_WERROR)
  target_compile_options(ferrovel_warnings INTERFACE -Werror)
endif()
if(FERROVEL_SANITIZE)
  target_compile_options(ferrovel_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ferrovel_warnings INTERFACE -fsanitize=address,undefined)
endif()

# ferrovel_module(NAME DEPS ...): a static library ferrovel_NAME built from
# every .cpp under src/NAME (platform-specific subfolders are chosen by the
# target system), with src/ on the include path.
function(ferrovel_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/windows/")
  endif()
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ferrovel_${name} STATIC ${srcs})
  target_include_directories(ferrovel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(ferrovel_${name} PUBLIC ${M_DEPS} PRIVATE ferrovel_warnings)
endfunction()
