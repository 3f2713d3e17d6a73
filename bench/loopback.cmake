tr_bench(NAME bench-loopback SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loopback_bench.cpp DEPS tr-media)
