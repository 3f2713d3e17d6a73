tr_bench(NAME bench-desktop-bridge
         SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_bridge_bench.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/loopback_client_util.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/bridge_fixture_util.cpp
         DEPS tr-app)
target_include_directories(bench-desktop-bridge PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)

# A keyed command call's body through the real program's bridge: the
# program's peak resident memory over the body's size.
if(NOT TR_FUZZ)
  tr_bench(NAME bench-desktop-call-body
           SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_call_body_bench.cpp
                   ${CMAKE_SOURCE_DIR}/src/tests/loopback_client_util.cpp
           DEPS tr-testutil GTest::gtest)
  target_include_directories(bench-desktop-call-body PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)
  target_compile_definitions(bench-desktop-call-body PRIVATE TR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench-desktop-call-body tovak-remote)
endif()

tr_bench(NAME bench-video-pace
         SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_pace_bench.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/loopback_client_util.cpp
                 ${CMAKE_SOURCE_DIR}/src/tests/bridge_fixture_util.cpp
         DEPS tr-app)
target_include_directories(bench-video-pace PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)
