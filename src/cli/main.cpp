#include "cli/main.h"

#include <cstdio>

#include "config/errors.h"

namespace vorl::cli {

int main(int, char**) {
    try {
        std::fputs("vorl: the command line is not built yet\n", stderr);
        throw ExitRequest{1};
    } catch (const ExitRequest& request) {
        return request.status;
    }
}

}  // namespace vorl::cli
