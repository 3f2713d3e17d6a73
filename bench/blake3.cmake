# BLAKE3 throughput against Debian's b3sum (one thread) on the same data in the
# same run.
tr_bench(NAME bench-blake3 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blake3_bench.cpp DEPS tr-base)
if(TARGET bench-blake3)
  target_include_directories(bench-blake3 PRIVATE ${CMAKE_SOURCE_DIR}/libs/tr-base/src)
endif()
