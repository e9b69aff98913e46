#pragma once

#include <string>
#include <string_view>

namespace vorl {

class Config;

// The names of all activities the activity service knows, sorted as plain
// text, joined by line feeds (empty when there are none). Failed requests
// reach the caller; an answer that is not a list of objects with a `name`
// text raises vorl::Error naming what is wrong.
std::string list_activity();

class ApiInterface;
// The same through a given client.
std::string list_activity(ApiInterface& api);

// True when the whole name is one or more of a-z, 0-9, `.` and `-`.
bool valid_activity_name(std::string_view name);

// Prints list_activity() and a line feed on standard output: `list-activities`,
// and `activity` without an activity.
void print_activity_list();

namespace cli {
void process_list_activity(Config& config);  // list-activities, la
}

}  // namespace vorl
