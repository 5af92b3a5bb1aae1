# Packages for the macOS type-check: header-only stand-ins over the headers
# the check copied from the build machine's packages into HALVEX_DARWIN_DEPS.
# Nothing is linked, so no library is needed.
set(HALVEX_DARWIN_INCLUDE "${HALVEX_DARWIN_DEPS}/include")

# halvex_darwin_stub(target [INCLUDE dirs...] [DEFINES defs...] [LINK targets...]
#                    [OPTIONS compile options...])
function(halvex_darwin_stub target)
  cmake_parse_arguments(S "" "" "INCLUDE;DEFINES;LINK;FEATURES;OPTIONS" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(dirs "${HALVEX_DARWIN_INCLUDE}")
  foreach(d IN LISTS S_INCLUDE)
    list(APPEND dirs "${HALVEX_DARWIN_INCLUDE}/${d}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
  if(S_DEFINES)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS "${S_DEFINES}")
  endif()
  if(S_LINK)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${S_LINK}")
  endif()
  if(S_OPTIONS)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${S_OPTIONS}")
  endif()
  if(S_FEATURES)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_FEATURES "${S_FEATURES}")
  endif()
endfunction()

# halvex_darwin_version(var header regex): the first group of regex in header.
function(halvex_darwin_version var header regex)
  file(STRINGS "${HALVEX_DARWIN_INCLUDE}/${header}" line REGEX "${regex}" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*${regex}.*" "\\1" v "${line}")
  set(${var} "${v}" PARENT_SCOPE)
endfunction()
