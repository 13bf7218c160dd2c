# fuzz_ini: the INI reader and writer on arbitrary files, names and values.
add_executable(fuzz_ini ${CMAKE_CURRENT_LIST_DIR}/store_ini.cpp)
target_link_libraries(fuzz_ini PRIVATE dravik_store)
target_link_options(fuzz_ini PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_ini PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
