# Word splitting of command strings, compared with Python's shlex.split on a
# generated corpus (also the strings shlex refuses).
add_executable(oracle_shellsplit ${CMAKE_CURRENT_LIST_DIR}/shellsplit_driver.cpp)
target_compile_options(oracle_shellsplit PRIVATE -Wall -Wextra)
target_link_libraries(oracle_shellsplit PRIVATE vorl_lib)
add_test(NAME oracle.shellsplit
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/shellsplit_oracle.py
                 $<TARGET_FILE:oracle_shellsplit>)
set_tests_properties(oracle.shellsplit PROPERTIES TIMEOUT 300)
