# The mesh's receive path against opening the same datagrams directly.
tr_bench(NAME bench-mesh SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mesh_bench.cpp DEPS tr-mesh)
