# fuzz_telnet: arbitrary bytes through the telnet parser over a recording fake socket.
add_executable(fuzz_telnet ${CMAKE_CURRENT_LIST_DIR}/net_telnet_fuzz.cpp)
target_link_libraries(fuzz_telnet PRIVATE dravik_net)
target_include_directories(fuzz_telnet PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(fuzz_telnet PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_telnet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
