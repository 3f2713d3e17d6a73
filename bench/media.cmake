# The host video sender's per-frame work beside its sealing and repair parts alone.
tr_bench(NAME bench-sender SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sender_bench.cpp DEPS tr-media)
