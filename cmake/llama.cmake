# llama.cpp + ggml: an installed CMake package, else the copy scripts/llama builds into its cache
# folder. scripts/llama prints the prefix of whichever it provides; it runs on every configure
# (at once when all is there), and a change of its pinned version reconfigures.
set(PELKO_LLAMA_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/llama)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PELKO_LLAMA_SCRIPT})
execute_process(COMMAND ${PELKO_LLAMA_SCRIPT} --prefix
  OUTPUT_VARIABLE PELKO_LLAMA_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# find_package caches the folders and libraries it found: forget them when the prefix moved, or
# an old build folder would keep linking the previous version.
if(NOT PELKO_LLAMA_PREFIX STREQUAL "${PELKO_LLAMA_PREFIX_USED}")
  get_property(cached DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY CACHE_VARIABLES)
  foreach(var ${cached})
    if(var MATCHES "^(llama|ggml)_DIR$|^llama_LIBRARY$|^GGML(_[A-Z0-9_]+)?_LIBRARY$")
      unset(${var} CACHE)
    endif()
  endforeach()
  set(PELKO_LLAMA_PREFIX_USED ${PELKO_LLAMA_PREFIX} CACHE INTERNAL "prefix llama was found in")
endif()
find_package(llama REQUIRED HINTS ${PELKO_LLAMA_PREFIX})
