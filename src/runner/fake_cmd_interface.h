#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runner/cmd_interface.h"
#include "support/shellsplit.h"

namespace vorl {

// A runner for unit tests of the modules that start commands: it records
// every command that would be executed and answers from `responder`
// (success with empty output when none is set). `sudo` keeps its real
// dry-run decision and log lines, so a dry-run call records nothing. Put it
// in place with CmdMgr::replace_for_tests.
class FakeCmdInterface : public CmdInterface {
public:
    struct Call {
        std::string cmd;
        RunOptions options;
    };
    // May throw RunException or RunTimeoutError to play a failing command.
    using Responder = std::function<RunOutput(const Call&)>;

    std::vector<Call> calls;
    Responder responder;

protected:
    RunOutput execute(const std::string& cmd, const RunOptions& options) override {
        calls.push_back({cmd, options});
        if (responder) {
            return responder(calls.back());
        }
        return RunOutput{cmd, shell_split(cmd), 0, "", ""};
    }
};

}  // namespace vorl
