# Semantic version parsing and precedence against python3-semver on a
# generated corpus.
add_executable(semver_driver ${CMAKE_CURRENT_SOURCE_DIR}/oracle/semver_driver.cpp)
target_compile_options(semver_driver PRIVATE -Wall -Wextra)
target_link_libraries(semver_driver PRIVATE vorl_lib)
add_test(NAME oracle.semver
         COMMAND ${VORL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/oracle/semver_oracle.py
                 $<TARGET_FILE:semver_driver>)
set_tests_properties(oracle.semver PROPERTIES TIMEOUT 600)
