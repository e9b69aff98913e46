# Fuzz driver for the command-line parser (a self-contained random-argv
# generator; g++ has no libFuzzer). The ctest run is short; for a long run
# under the sanitizers:
#   cmake -S . -B build-san -G Ninja -DVORL_SANITIZE=ON && cmake --build build-san
#   build-san/tests/cli_parser_fuzz --seconds 60
add_executable(cli_parser_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/cli_parser_fuzz.cpp)
target_compile_options(cli_parser_fuzz PRIVATE -Wall -Wextra)
target_link_libraries(cli_parser_fuzz PRIVATE vorl_lib)
add_test(NAME fuzz.cli_parser COMMAND cli_parser_fuzz --iterations 5000 --seed 20261216)
set_tests_properties(fuzz.cli_parser PROPERTIES TIMEOUT 300)
