# The input-latency bench's loopback path beside a bare UDP ping-pong.
tr_bench(NAME bench-gamepad SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gamepad_bench.cpp DEPS tr-gamepad)
