include(${CMAKE_CURRENT_LIST_DIR}/HalvexDarwinStub.cmake)
# QCoro 0.8's qcorotask.h calls std::current_exception without including
# <exception>; libstdc++ declares it through other headers, libc++ 19 does not.
# Forcing that one standard header first is a workaround for the third-party
# header only (it would also hide a missing <exception> in a file of ours that
# uses QCoro, nothing else).
halvex_darwin_stub(QCoro6::Coro INCLUDE qcoro6 qcoro6/qcoro qcoro6/QCoro FEATURES cxx_std_20
                   OPTIONS "SHELL:-include exception")
halvex_darwin_stub(QCoro6::Core LINK QCoro6::Coro Qt6::Core)
set(QCoro6_FOUND TRUE)
set(QCoro6Core_FOUND TRUE)
