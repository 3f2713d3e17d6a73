tr_bench(NAME bench-transport SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/seal_bench.cpp DEPS tr-transport)
# The sealing's AEAD implementations are compared directly.
if(TARGET bench-transport)
  target_include_directories(bench-transport PRIVATE ${CMAKE_SOURCE_DIR}/libs/tr-transport/src)
endif()
