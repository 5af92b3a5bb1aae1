# Configures the project for macOS with Debian's clang-19 and a macOS header
# sysroot, to type-check (not to ship) what CMake would build on a Mac.
#   HALVEX_DARWIN_ARCH     arm64 (default) or x86_64
#   HALVEX_DARWIN_SYSROOT  the sysroot; else $HALVEX_DARWIN_SYSROOT, else
#                          ../shared/darwin-sysroot beside the source tree
#   HALVEX_DARWIN_DEPS     third-party headers and package stubs, prepared by
#                          scripts/darwin-check.py (no host header is used)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVEX_DARWIN_ARCH HALVEX_DARWIN_SYSROOT HALVEX_DARWIN_DEPS)

if(NOT HALVEX_DARWIN_ARCH)
  set(HALVEX_DARWIN_ARCH arm64)
endif()
if(NOT HALVEX_DARWIN_SYSROOT)
  if(DEFINED ENV{HALVEX_DARWIN_SYSROOT})
    set(HALVEX_DARWIN_SYSROOT "$ENV{HALVEX_DARWIN_SYSROOT}")
  else()
    get_filename_component(HALVEX_DARWIN_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../../shared/darwin-sysroot" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${HALVEX_DARWIN_SYSROOT}/usr/include/c++/v1")
  message(FATAL_ERROR "no macOS sysroot at ${HALVEX_DARWIN_SYSROOT}")
endif()
if(NOT HALVEX_DARWIN_DEPS OR NOT EXISTS "${HALVEX_DARWIN_DEPS}/include")
  message(FATAL_ERROR "HALVEX_DARWIN_DEPS must name the folder scripts/darwin-check.py prepares")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)
set(CMAKE_SYSTEM_PROCESSOR ${HALVEX_DARWIN_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${HALVEX_DARWIN_ARCH} CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.0 CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "${HALVEX_DARWIN_SYSROOT}" CACHE PATH "" FORCE)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${HALVEX_DARWIN_ARCH}-apple-macos12.0)
set(CMAKE_CXX_COMPILER_TARGET ${HALVEX_DARWIN_ARCH}-apple-macos12.0)
# Without -nostdinc++ clang would take the host's libc++ before the sysroot's.
set(CMAKE_CXX_FLAGS_INIT -nostdinc++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${HALVEX_DARWIN_SYSROOT}/usr/include/c++/v1")
# There is no macOS linker or libSystem here: compile checks only.
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Libraries and headers only from the sysroot and the prepared folder; tools
# (moc, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${HALVEX_DARWIN_SYSROOT}" "${HALVEX_DARWIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/find")
set(ENV{PKG_CONFIG_LIBDIR} "${HALVEX_DARWIN_DEPS}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
