# The macOS type-check as a test: every file CMake would build on a Mac,
# checked with clang-19 against a macOS header sysroot for arm64, and the files
# of the programs that ship for x86_64 too (scripts/darwin-check.py).
# Skipped (77) without the sysroot or clang-19.
if(NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    # Run beside the system tests, which mostly wait on handshakes and timers,
    # at the lowest priority so that it takes only the time they leave over.
    # About 20 minutes of processor time: on two cores it ends the suite.
    add_test(NAME darwin_typecheck
             COMMAND nice -n 19 ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/darwin-check.py
                     --build-dir ${PROJECT_BINARY_DIR}/darwin)
    set_tests_properties(darwin_typecheck PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 2700 COST 300 LABELS "system;darwin")
  endif()
endif()
