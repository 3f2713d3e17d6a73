# The session window's video path in chromium (decode-and-draw per 1080p frame
# beside decode alone, and the page's capture → canvas latency report against
# the stand-in and the program's loopback session), and
# the program's binary channel into a page beside a bare loopback WebSocket, and
# input to picture between two program instances (a key pressed in the
# viewer's page to the changed pixels on its canvas, split at each stage), and
# the program → page stage while the page's CPU is slowed 20 times. A
# script, so that `make bench` runs it with the compiled benchmarks.
find_program(TR_BENCH_NODE node)
if(TR_BENCH_NODE)
  set(TR_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
  set(TR_BENCH_PROGRAM ${CMAKE_BINARY_DIR}/src/tovak-remote)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench-frontend.in CONTENT [=[#!/bin/sh
set -e
cd "@TR_FRONTEND_DIR@"
[ -d node_modules ] || npm ci --no-audit --no-fund --silent
npm run --silent build >/dev/null
TR_APP_BIN="@TR_BENCH_PROGRAM@" "@TR_BENCH_NODE@" bench/video.bench.mjs
TR_APP_BIN="@TR_BENCH_PROGRAM@" "@TR_BENCH_NODE@" bench/input_picture.bench.mjs
TR_APP_BIN="@TR_BENCH_PROGRAM@" "@TR_BENCH_NODE@" bench/behind.bench.mjs
TR_APP_BIN="@TR_BENCH_PROGRAM@" exec "@TR_BENCH_NODE@" bench/channel.bench.mjs
]=] @ONLY)
  file(COPY ${CMAKE_CURRENT_BINARY_DIR}/bench-frontend.in DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/frontend-script
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${CMAKE_CURRENT_BINARY_DIR}/frontend-script/bench-frontend.in ${CMAKE_CURRENT_BINARY_DIR}/bench-frontend)
endif()
