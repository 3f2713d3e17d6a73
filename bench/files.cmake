# Reliable streams over the in-memory datagram pipe, against copying the same
# bytes through the same pipe as bare datagrams.
tr_bench(NAME bench-rstream
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rstream_bench.cpp
          ${CMAKE_SOURCE_DIR}/libs/tr-files/tests/rstream_pipe_util.cpp
  DEPS tr-files)
if(TARGET bench-rstream)
  target_include_directories(bench-rstream PRIVATE ${CMAKE_SOURCE_DIR}/libs/tr-files/tests
                                                   ${CMAKE_SOURCE_DIR}/libs/tr-files/src)
endif()
