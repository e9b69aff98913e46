# Template rendering against the reference Python engine on a generated
# corpus: the same text byte for byte, or the same kind of error.
add_executable(jinja_driver ${CMAKE_CURRENT_SOURCE_DIR}/oracle/jinja_driver.cpp)
target_compile_options(jinja_driver PRIVATE -Wall -Wextra)
target_link_libraries(jinja_driver PRIVATE vorl_lib)
add_test(NAME oracle.jinja
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/oracle/jinja_oracle.py
                 $<TARGET_FILE:jinja_driver>)
set_tests_properties(oracle.jinja PROPERTIES TIMEOUT 600)
