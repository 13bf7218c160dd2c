# fuzz_calls_parser: arbitrary bytes as an SMDR line (-dict=fuzz/calls_parser.dict).
add_executable(fuzz_calls_parser ${CMAKE_CURRENT_LIST_DIR}/calls_parser_fuzz.cpp)
target_link_libraries(fuzz_calls_parser PRIVATE dravik_calls)
target_link_options(fuzz_calls_parser PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_calls_parser PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
