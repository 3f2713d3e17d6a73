tr_bench(NAME bench-desktop-bridge
         SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_bridge_bench.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/loopback_client_util.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/bridge_fixture_util.cpp
         DEPS tr-app)
target_include_directories(bench-desktop-bridge PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)

tr_bench(NAME bench-video-pace
         SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_pace_bench.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/loopback_client_util.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/bridge_fixture_util.cpp
         DEPS tr-app)
target_include_directories(bench-video-pace PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)
