tr_bench(NAME bench-collab SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collab_bench.cpp DEPS tr-collab)
