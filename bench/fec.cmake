# Forward error correction against raw ISA-L, and the viewer's receive session
# against the plain reassembler.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_ISAL REQUIRED IMPORTED_TARGET libisal)
tr_bench(NAME bench-fec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fec_bench.cpp DEPS tr-fec PkgConfig::BENCH_ISAL)
tr_bench(NAME bench-session SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp DEPS tr-transport tr-fec tr-proto)
