# central_bench: the central PostgreSQL store on a server of its own: pushing a million
# stored calls, what the push adds to each received block, reports over ten million.
add_executable(central_bench ${CMAKE_CURRENT_LIST_DIR}/central_bench.cpp)
target_link_libraries(central_bench PRIVATE dravik_app dravik_calls)
set_target_properties(central_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
