# The local web server against busybox httpd. Run inside the test sandbox
# (the request logs go to /tmp, and it takes ports 9091 and 9092):
#   tests/sandbox/sandbox.sh --bind $PWD -- $PWD/build-bench/bench/http_server_bench
add_executable(http_server_bench ${CMAKE_CURRENT_LIST_DIR}/HttpServerBench.cpp)
target_link_libraries(http_server_bench PRIVATE quorix_common)
# Linked as quorixhttp.
set_target_properties(http_server_bench PROPERTIES QUORIX_CUPS_ON_DEMAND ON)
target_link_options(http_server_bench PRIVATE -Wl,-z,now)
