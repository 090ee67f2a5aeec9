# Fails when a file of one module includes a header of a module it does not
# depend on. Run by ferrovel_layer_checks() with CONFIG naming a file that sets
# LAYER (the module's folder under src/), ALLOWED (folders it may include
# from), KNOWN (every module folder) and FILES; STAMP is touched on success.
#
# The module of an included path is the longest known folder it lies in, so
# "ferrovel/http/static/x.hpp" belongs to ferrovel/http/static, not to
# ferrovel/http. Paths outside every known folder (system and third-party
# headers, files next to the includer) are not judged.
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})

set(errors "")
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" path "${line}")
    set(owner "")
    set(owner_len 0)
    foreach(dir ${KNOWN})
      string(LENGTH "${dir}" len)
      string(FIND "${path}" "${dir}/" at)
      if(at EQUAL 0 AND len GREATER owner_len)
        set(owner "${dir}")
        set(owner_len ${len})
      endif()
    endforeach()
    if(owner AND NOT owner IN_LIST ALLOWED)
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
      string(REPLACE ";" ", " may "${ALLOWED}")
      string(APPEND errors "${rel}: includes \"${path}\" from src/${owner}; src/${LAYER} may include only ${may}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Include against the layer order (see docs/layout.md):\n${errors}")
endif()
file(TOUCH ${STAMP})
