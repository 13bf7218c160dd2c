# fuzz_vt: arbitrary bytes through the screen interpreter at several sizes.
add_executable(fuzz_vt ${CMAKE_CURRENT_LIST_DIR}/vt_fuzz.cpp)
target_link_libraries(fuzz_vt PRIVATE dravik_vt)
target_link_options(fuzz_vt PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_vt PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
