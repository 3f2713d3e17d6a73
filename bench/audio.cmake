# The audio sender's and receiver's per-frame work beside raw libopus.
pkg_check_modules(TR_BENCH_OPUS REQUIRED IMPORTED_TARGET opus)
tr_bench(NAME bench-audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp DEPS tr-audio PkgConfig::TR_BENCH_OPUS)
