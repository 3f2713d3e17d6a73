tr_bench(NAME bench-proto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bench.cpp DEPS tr-proto)
