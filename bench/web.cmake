# web_bench: dravik web over a database of 1,000,000 calls: the first Calls page, number
# searches, a report by day (server time), and 50 live views while calls arrive at 20/s
# (CPU and peak memory of the dravik web process).
if(TARGET dravik)
  add_executable(web_bench ${CMAKE_CURRENT_LIST_DIR}/web_bench.cpp
                           ${PROJECT_SOURCE_DIR}/tests/e2e/e2e_process.cpp)
  target_include_directories(web_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(web_bench PRIVATE dravik_web dravik_calls dravik_app dravik_store
                                          PkgConfig::HTTPLIB)
  add_dependencies(web_bench dravik)
  target_compile_definitions(web_bench PRIVATE
    DRAVIK_PATH="$<TARGET_FILE:dravik>" PBXSIM_PATH="$<TARGET_FILE:pbxsim>")
  set_target_properties(web_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
