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
# ThreadSanitizer (a build of its own). -O1 with line tables only: the
# reports keep their file:line stacks and the build stays short. GCC warns
# of every std::atomic_thread_fence it meets (Asio's and the standard
# library's headers have some): TSan does not model fences, which can only
# add reports, never hide one, so the warning is not an error here.
if(FERROVEL_TSAN)
  target_compile_options(ferrovel_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -O1 -g1 -Wno-tsan)
  target_link_options(ferrovel_warnings INTERFACE -fsanitize=thread)
endif()

# ferrovel_module(NAME [DIR dir] [EXCLUDE subdir...] DEPS ...): a static
# library ferrovel_NAME built from every .cpp under src/DIR (DIR defaults to
# NAME; subfolders listed in EXCLUDE are modules of their own;
# platform-specific subfolders are chosen by the target system), with src/ on
# the include path.
#
# A module may include headers of its own folder and of the modules it
# depends on (directly or through them) and of no other module:
# ferrovel_layer_checks() turns every other include of a module header into a
# build error, so the DEPS lists are the layer order.
function(ferrovel_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${name})
  endif()
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/src/${M_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/*.cpp)
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${root}/*.hpp)
  foreach(sub ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${root}/${sub}/")
    list(FILTER hdrs EXCLUDE REGEX "^${root}/${sub}/")
  endforeach()
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/windows/")
  endif()
  set(files ${srcs} ${hdrs})
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ferrovel_${name} STATIC ${srcs})
  target_include_directories(ferrovel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(ferrovel_${name} PUBLIC ${M_DEPS} PRIVATE ferrovel_warnings)

  set(allowed ${M_DIR})
  foreach(dep ${M_DEPS})
    if(dep MATCHES "^ferrovel_")
      get_target_property(dep_allowed ${dep} FERROVEL_ALLOWED)
      if(dep_allowed)
        list(APPEND allowed ${dep_allowed})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_target_properties(ferrovel_${name} PROPERTIES FERROVEL_DIR "${M_DIR}" FERROVEL_ALLOWED "${allowed}"
                                                    FERROVEL_FILES "${files}")
  set_property(GLOBAL APPEND PROPERTY FERROVEL_MODULE_DIRS ${M_DIR})
  set_property(GLOBAL APPEND PROPERTY FERROVEL_MODULES ferrovel_${name})
endfunction()

# ferrovel_known_module(DIR...): folders under src/ that no library module may
# include from (the executable's own code).
function(ferrovel_known_module)
  set_property(GLOBAL APPEND PROPERTY FERROVEL_MODULE_DIRS ${ARGN})
endfunction()

# Called once after every module is declared: each module's build first runs
# cmake/LayerCheck.cmake over its sources and headers.
function(ferrovel_layer_checks)
  get_property(known GLOBAL PROPERTY FERROVEL_MODULE_DIRS)
  get_property(modules GLOBAL PROPERTY FERROVEL_MODULES)
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/cmake/LayerCheck.cmake)
  foreach(t ${modules})
    get_target_property(dir ${t} FERROVEL_DIR)
    get_target_property(allowed ${t} FERROVEL_ALLOWED)
    get_target_property(files ${t} FERROVEL_FILES)
    if(NOT files)
      set(files)
    endif()
    set(config ${CMAKE_CURRENT_BINARY_DIR}/layer-check/${t}.cmake)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layer-check/${t}.stamp)
    file(CONFIGURE OUTPUT ${config} CONTENT
"set(LAYER \"@dir@\")
set(ALLOWED \"@allowed@\")
set(KNOWN \"@known@\")
set(FILES \"@files@\")
set(SOURCE_DIR \"@CMAKE_CURRENT_SOURCE_DIR@\")
" @ONLY)
    add_custom_command(OUTPUT ${stamp}
                       COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DSTAMP=${stamp} -P ${script}
                       DEPENDS ${files} ${config} ${script}
                       COMMENT "Checking the includes of src/${dir}"
                       VERBATIM)
    target_sources(${t} PRIVATE ${stamp})
  endforeach()
endfunction()
