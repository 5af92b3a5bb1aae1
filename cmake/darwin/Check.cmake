# The macOS type-check as a test: every file CMake would build on a Mac,
# checked with clang-19 against a macOS header sysroot for arm64 (the
# product's files as they are, the tests' through one precompiled header of
# the system headers per group of files with the same flags; --full by hand
# checks those as they are too), and the files of the programs that ship for
# x86_64 too, through such headers (a file that fails through one is checked
# again as it is). A pass is
# kept per machine by the content of every file it read, so a fresh clone
# checks again only what changed (scripts/darwin-check.py).
# Skipped (77) without the sysroot or clang-19.
if(NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    # Run beside the system tests, which mostly wait on handshakes and timers,
    # at the lowest priority so that it takes only the time they leave over.
    # A fresh run costs about 15 minutes of processor time (a few seconds
    # once this machine has passed the same files).
    add_test(NAME darwin_typecheck
             COMMAND nice -n 19 ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/darwin-check.py
                     --build-dir ${PROJECT_BINARY_DIR}/darwin)
    set_tests_properties(darwin_typecheck PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 2700 COST 300 LABELS "system;darwin")
    # The check's own parts (placeholders, the cache of passes): no sysroot needed.
    add_test(NAME darwin_check_parts
             COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/scripts/darwin_check_test.py)
    set_tests_properties(darwin_check_parts PROPERTIES LABELS "darwin" TIMEOUT 60)
  endif()
endif()
