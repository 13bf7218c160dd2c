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
# window_bench: the window program (offscreen) with an empty, a 1,000,000-record and a
# one-30-MB-line journal: start-up, peak memory, record-to-disk latency, CPU at 20 records/s.
if(TARGET dravik AND TARGET pbxsim)
  add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp
                              ${PROJECT_SOURCE_DIR}/tests/e2e/e2e_process.cpp)
  target_include_directories(window_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(window_bench PRIVATE dravik_app dravik_store)
  add_dependencies(window_bench dravik)
  # The shared harness also knows the simulator; this bench plays the PBX itself.
  target_compile_definitions(window_bench PRIVATE
    DRAVIK_PATH="$<TARGET_FILE:dravik>" PBXSIM_PATH="$<TARGET_FILE:pbxsim>")
  set_target_properties(window_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
