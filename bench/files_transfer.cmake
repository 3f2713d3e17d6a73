# File transfers through the real file server: one large file with 4 lanes
# each way over loopback TCP and over a sealed session link (the clipboard
# hand-off's streams on a loopback link pair), and many small files through a
# transfer queue, each beside cp of the same bytes in the same run.
tr_bench(NAME bench-files-transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_transfer_bench.cpp
  DEPS tr-files tr-cliphandoff tr-link)
