#pragma once

#include <string>

namespace vorl {

// The name the program was invoked by, without its directory ("vorl" when
// there is none): the name the messages tell the user to type.
std::string invocation_name();

// "Use `<invocation name> -a <activity> resume` to re-connect": how to re-join
// a run that this process no longer follows.
std::string rejoin_hint(const std::string& activity);

}  // namespace vorl
