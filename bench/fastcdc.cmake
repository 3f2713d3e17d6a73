# Content-defined chunking throughput (cut points alone, and with the chunk
# hashes), against BLAKE3 over the same bytes in the same run.
tr_bench(NAME bench-fastcdc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fastcdc_bench.cpp DEPS tr-files)
