# The local web server against busybox httpd, run inside the test sandbox
# (the request logs go to /tmp, and it takes ports 9091 and 9092):
#   sudo cmake --build build-bench --target run_http_server_bench
add_executable(http_server_bench ${CMAKE_CURRENT_LIST_DIR}/HttpServerBench.cpp)
target_link_libraries(http_server_bench PRIVATE quorix_web)
# Linked as quorixhttp.
set_target_properties(http_server_bench PROPERTIES QUORIX_CUPS_ON_DEMAND ON)
target_link_options(http_server_bench PRIVATE -Wl,-z,now)
if(TARGET syslog_sink)
  add_custom_target(run_http_server_bench
    COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.sh --bind ${PROJECT_SOURCE_DIR} --bind ${PROJECT_BINARY_DIR}
            --syslog-sink ${PROJECT_BINARY_DIR}/tests/syslog_sink -- $<TARGET_FILE:http_server_bench>
    DEPENDS http_server_bench syslog_sink
    USES_TERMINAL)
endif()
