# e2e_throughput: pbxsim into the headless collector over loopback telnet against a socat
# copy of the same stream; rates, their ratio, the collector's peak memory. Needs the
# window program's build (the collector exists only with the Qt binding).
if(TARGET dravik AND TARGET pbxsim)
  add_executable(e2e_throughput ${CMAKE_CURRENT_LIST_DIR}/e2e_throughput.cpp
                                ${PROJECT_SOURCE_DIR}/tests/e2e/e2e_process.cpp)
  target_include_directories(e2e_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_throughput PRIVATE dravik_app dravik_store)
  add_dependencies(e2e_throughput dravik pbxsim)
  target_compile_definitions(e2e_throughput PRIVATE
    DRAVIK_PATH="$<TARGET_FILE:dravik>" PBXSIM_PATH="$<TARGET_FILE:pbxsim>")
  set_target_properties(e2e_throughput PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
