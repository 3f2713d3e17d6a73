# Recording overhead per 1080p60 frame beside sealing the frame alone.
tr_bench(NAME bench-record SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_bench.cpp DEPS tr-record)
