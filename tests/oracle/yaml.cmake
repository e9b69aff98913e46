# YAML writer and reader against python3-yaml: yaml_corpus.py generates the
# corpus with the reference output, then runs the driver on it.
add_executable(yaml_oracle ${CMAKE_CURRENT_SOURCE_DIR}/oracle/yaml_oracle.cpp)
target_compile_options(yaml_oracle PRIVATE -Wall -Wextra)
target_link_libraries(yaml_oracle PRIVATE vorl_lib)
add_test(NAME oracle.yaml
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/oracle/yaml_corpus.py
                 ${CMAKE_CURRENT_BINARY_DIR}/yaml_corpus.json
                 --driver $<TARGET_FILE:yaml_oracle>)
set_tests_properties(oracle.yaml PROPERTIES TIMEOUT 600)
