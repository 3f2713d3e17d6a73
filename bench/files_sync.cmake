# Folder sync through the real file server and transfer jobs: 3,000 small
# files and one 1 GiB file each way, preview and run, beside cp of the same
# files in the same run.
tr_bench(NAME bench-files-sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_sync_bench.cpp DEPS tr-files)
