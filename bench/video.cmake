pkg_check_modules(TR_BENCH_LAVC REQUIRED IMPORTED_TARGET libavcodec libavutil)
tr_bench(NAME bench-video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp
  DEPS tr-capture tr-video PkgConfig::TR_BENCH_LAVC)
