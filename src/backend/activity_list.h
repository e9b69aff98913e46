#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorl {

// The names of all activities the activity service knows, sorted as plain
// text, joined by line feeds (empty when there are none). Failed requests
// reach the caller; an answer that is not a list of objects with a `name`
// text raises vorl::Error naming what is wrong.
std::string list_activity();

class ApiInterface;
// The same through a given client.
std::string list_activity(ApiInterface& api);

// The same names as a list.
std::vector<std::string> activity_names();
std::vector<std::string> activity_names(ApiInterface& api);

// True when the whole name is one or more of a-z, 0-9, `.` and `-`.
bool valid_activity_name(std::string_view name);

}  // namespace vorl
