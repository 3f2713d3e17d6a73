# Access-log verification against reading and hashing the same file alone, and
# the unattended password check against one raw Argon2id computation.
pkg_check_modules(BENCH_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
tr_bench(NAME bench-host-service SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_service_bench.cpp
  DEPS tr-host-service PkgConfig::BENCH_ARGON2)
