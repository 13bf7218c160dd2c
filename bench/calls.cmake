# calls_bench: the call database with a million calls: parse rate, import, list --ext,
# report --by day, size, and what the database adds to each received block.
add_executable(calls_bench ${CMAKE_CURRENT_LIST_DIR}/calls_bench.cpp)
target_link_libraries(calls_bench PRIVATE dravik_app dravik_calls)
set_target_properties(calls_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
