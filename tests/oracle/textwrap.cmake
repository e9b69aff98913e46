# Word wrapping, dedent, strip and `formatted` against Python's textwrap on a
# generated corpus, byte for byte.
add_executable(textwrap_driver ${CMAKE_CURRENT_SOURCE_DIR}/oracle/textwrap_driver.cpp)
target_compile_options(textwrap_driver PRIVATE -Wall -Wextra)
target_link_libraries(textwrap_driver PRIVATE vorl_lib)
add_test(NAME oracle.textwrap
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/oracle/textwrap_oracle.py
                 $<TARGET_FILE:textwrap_driver>)
set_tests_properties(oracle.textwrap PROPERTIES TIMEOUT 600)
