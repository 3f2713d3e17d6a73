# File transfers over loopback TCP through the real file server: one large
# file with 4 lanes each way, and many small files through a transfer queue,
# each beside cp of the same bytes in the same run.
tr_bench(NAME bench-files-transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_transfer_bench.cpp DEPS tr-files)
