#pragma once

#include <string_view>

// The console (standard error for log records, standard output for what the
// program prints) can go away during a long run: a pipe whose reader ended
// (`vorl run | tee` stopped by Ctrl-C), a terminal that hung up. The loss is
// noted once in the log file and the program goes on without the console.
namespace vorl::logging {

// True once the console is known to be gone.
bool console_lost();

// Notes the loss of the console found by the caller (`stream` names the
// standard stream found gone, `error` is the errno that tells why); once.
void note_console_lost(std::string_view stream, int error);

}  // namespace vorl::logging
