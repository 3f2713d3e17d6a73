# The host's picture path on a real X screen (an Xvfb of its own): capture,
# conversion and encode beside the encoder alone, the rate after a drop and
# what a mostly still screen costs beside x264 alone. Reaches the capture's
# private conversion and X11 backend headers, as its tests do.
pkg_check_modules(TR_BENCH_PICTURE REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale xcb x264)
tr_bench(NAME bench-picture
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/picture_bench.cpp
  DEPS tr-capture tr-video tr-xvfb PkgConfig::TR_BENCH_PICTURE)
if(TARGET bench-picture)
  target_include_directories(bench-picture PRIVATE ${CMAKE_SOURCE_DIR}/libs/tr-capture/src)
endif()
