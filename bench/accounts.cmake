# Address-book sealing and opening against raw XChaCha20-Poly1305, and unlocking
# against one raw Argon2id computation.
pkg_check_modules(BENCH_ACCOUNTS_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
tr_bench(NAME bench-accounts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/accounts_bench.cpp
  DEPS tr-accounts PkgConfig::BENCH_ACCOUNTS_ARGON2)
