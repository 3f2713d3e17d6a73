# Reliable streams over the in-memory datagram pipe, against copying the same
# bytes through the same pipe as bare datagrams.
tr_bench(NAME bench-rstream
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rstream_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/stream_transfer.cpp
          ${CMAKE_SOURCE_DIR}/libs/tr-stream/tests/rstream_pipe_util.cpp
  DEPS tr-stream)
# Reliable streams over a sealed loopback link, against the in-memory pipe and
# raw sealing in the same run.
tr_bench(NAME bench-link-streams
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/link_stream_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/stream_transfer.cpp
          ${CMAKE_SOURCE_DIR}/libs/tr-stream/tests/rstream_pipe_util.cpp
  DEPS tr-link tr-stream)
foreach(t bench-rstream bench-link-streams)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                            ${CMAKE_SOURCE_DIR}/libs/tr-stream/tests
                                            ${CMAKE_SOURCE_DIR}/libs/tr-stream/src)
  endif()
endforeach()
# One stream beside kernel TCP (CUBIC, BBR) through the same loss and delay
# between two network namespaces; needs root, skips without.
tr_bench(NAME bench-netlab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/netlab_bench.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/stream_transfer.cpp
  DEPS tr-stream tr-netlab tr-udp-fixtures)
if(TARGET bench-netlab)
  target_include_directories(bench-netlab PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
