# A viewer's connect to a host whose access log another process holds, and the
# host's decision on an offer with its entry written in line (as it was) and
# handed to the log's writer (as it is), with the log free and held.
tr_bench(NAME bench-host-offers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_offers_bench.cpp
  DEPS tr-ipc tr-engine rdv-test-service)
