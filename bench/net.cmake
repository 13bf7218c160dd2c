# telnet_throughput: 100 MB over loopback through the socket alone and with telnet parsing,
# the parser alone, a timed flood of telnet NOP commands around records, the ticks of a
# 100 ms timer during each run, and the cost of an idle connected socket.
add_executable(telnet_throughput ${CMAKE_CURRENT_LIST_DIR}/net_throughput.cpp)
target_link_libraries(telnet_throughput PRIVATE dravik_net)
target_include_directories(telnet_throughput PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(telnet_throughput PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
