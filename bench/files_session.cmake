# File transfers between two processes over a sealed session link through 2 %
# loss at full size (1 GiB each way, 10,000 small files each way), checked
# byte for byte: the two-process scenario of tr-filecmds' e2e tests, which run
# it at sizes a sanitizer build can afford.
if(NOT TR_FUZZ AND TARGET tr-engine-node)
  tr_bench(NAME bench-files-session
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/files_session_bench.cpp ${CMAKE_SOURCE_DIR}/src/cliphandoff_engine_links.cpp
    DEPS tr-filecmds tr-engine tr-cliphandoff rdv-test-service tr-udp-fixtures tr-testutil)
  target_include_directories(bench-files-session PRIVATE ${CMAKE_SOURCE_DIR}/src
                                                         ${CMAKE_SOURCE_DIR}/libs/tr-filecmds/tests/e2e)
  target_compile_definitions(bench-files-session PRIVATE TR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench-files-session tr-engine-node)
endif()
