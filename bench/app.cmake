# journal_bench: the journal with a million records: start-up load into the RX window,
# the cost of one received record with the file option on, a whole rewrite, peak memory.
add_executable(journal_bench ${CMAKE_CURRENT_LIST_DIR}/app_journal_bench.cpp)
target_link_libraries(journal_bench PRIVATE dravik_app)
set_target_properties(journal_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
