include(${CMAKE_CURRENT_LIST_DIR}/HalvexDarwinStub.cmake)
halvex_darwin_stub(benchmark::benchmark)
halvex_darwin_stub(benchmark::benchmark_main LINK benchmark::benchmark)
set(benchmark_FOUND TRUE)
