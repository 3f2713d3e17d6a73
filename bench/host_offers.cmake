# A viewer's connect to a host that starts a session as soon as the viewer
# answers or only once its admission is on disk, and with its access log held
# by another process; the host's decision on an offer with its entry written
# in line and handed to the log's writer, with the log free and held.
tr_bench(NAME bench-host-offers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_offers_bench.cpp
  DEPS tr-ipc tr-engine rdv-test-service)
