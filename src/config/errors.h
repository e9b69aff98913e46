#pragma once

#include <string>
#include <vector>

#include "support/errors.h"

// The program's error kinds, all derived from vorl::Error (support/errors.h),
// so a caller can catch one kind or every error the program reports.
namespace vorl {

// A command that exited non-zero. The fields hold what the command runner
// collected, so callers can show or inspect the output.
class RunException : public Error {
public:
    RunException(const std::string& message, std::string cmd, std::vector<std::string> args,
                 int returncode, std::string stdout_text, std::string stderr_text)
        : Error(message),
          cmd(std::move(cmd)),
          args(std::move(args)),
          returncode(returncode),
          stdout_text(std::move(stdout_text)),
          stderr_text(std::move(stderr_text)) {}

    std::string cmd;
    std::vector<std::string> args;
    int returncode;
    std::string stdout_text;
    std::string stderr_text;
};

// A command that outlived its time limit. Its return code is the text "-1":
// the program may still be running, so there is no real status to give.
class RunTimeoutError : public Error {
public:
    RunTimeoutError(const std::string& message, std::string cmd, std::vector<std::string> args,
                    std::string stdout_text, std::string stderr_text)
        : Error(message),
          cmd(std::move(cmd)),
          args(std::move(args)),
          stdout_text(std::move(stdout_text)),
          stderr_text(std::move(stderr_text)) {}

    std::string cmd;
    std::vector<std::string> args;
    std::string returncode = "-1";
    std::string stdout_text;
    std::string stderr_text;
};

// The argument map names no activity; start-up then continues partially.
class UndefinedActivity : public Error {
public:
    UndefinedActivity() : Error("") {}
    using Error::Error;
};

// Site variable layering was asked to merge something that is not a list of maps.
class UnexpectedState : public Error {
public:
    using Error::Error;
};

class GitError : public Error {
public:
    using Error::Error;
};

// A state entry or option combination the activity history refuses.
class StateError : public Error {
public:
    using Error::Error;
};

// The activity file belongs to another activity, or cannot be used.
class ActivityError : public Error {
public:
    using Error::Error;
};

// The bearer token for the activity service could not be had.
class AuthException : public Error {
public:
    using Error::Error;
};

class LoggingError : public Error {
public:
    using Error::Error;
};

}  // namespace vorl
