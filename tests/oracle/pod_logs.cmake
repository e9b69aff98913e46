# parse_str against the same rules written with Python's re.
add_executable(pod_logs_oracle_driver ${CMAKE_CURRENT_LIST_DIR}/pod_logs_driver.cpp)
target_link_libraries(pod_logs_oracle_driver PRIVATE vorl_lib)
add_test(NAME oracle.pod_logs
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/pod_logs_oracle.py
                 $<TARGET_FILE:pod_logs_oracle_driver>)

