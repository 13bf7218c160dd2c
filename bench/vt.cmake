# vt_throughput: received SMDR text through the screen interpreter, and through the view
# with an update and a paint per block.
add_executable(vt_throughput ${CMAKE_CURRENT_LIST_DIR}/vt_throughput.cpp)
target_link_libraries(vt_throughput PRIVATE dravik_vt)
set_target_properties(vt_throughput PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
