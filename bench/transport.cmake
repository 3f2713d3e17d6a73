tr_bench(NAME bench-transport SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/seal_bench.cpp DEPS tr-transport)
