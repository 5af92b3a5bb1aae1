# Sourced, from the source tree's root (the file prefix map names it): the
# distribution's compiler and linker flags with every hardening feature
# (fortified functions, stack protector, PIE, full RELRO with immediate
# binding) and without debug information, since the package's programs are
# stripped. The package is built with these, and so is the suite's product
# code, which then compiles exactly as the package's does: the package test's
# build is served from the suite's compiler cache.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
dist_cppflags=$(dpkg-buildflags --get CPPFLAGS)
dist_cmake_flags=(
  -DCMAKE_C_FLAGS="$dist_cppflags $(dpkg-buildflags --get CFLAGS)"
  -DCMAKE_CXX_FLAGS="$dist_cppflags $(dpkg-buildflags --get CXXFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
)
