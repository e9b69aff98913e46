/*
 * Lists the activity service's activities by name and checks a name's form locally. The overloads
 * without a client build a default ApiInterface and delegate. activity_names parses the answer,
 * rejects any entry without a text name, and sorts the names. list_activity joins them with line
 * feeds.
 */
#include "backend/activity_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "backend/api_interface.h"
#include "config/errors.h"

namespace vorl {

std::string list_activity() {
    ApiInterface api;
    return list_activity(api);
}

std::vector<std::string> activity_names() {
    ApiInterface api;
    return activity_names(api);
}

std::string list_activity(ApiInterface& api) {
    return fmt::format("{}", fmt::join(activity_names(api), "\n"));
}

std::vector<std::string> activity_names(ApiInterface& api) {
    // HTTP and transport errors from get_activities pass through; response_json throws vorl::Error
    // for a body that is not JSON.
    Value answer = response_json(api.get_activities(), "the list of activities");
    if (!answer.is_array()) {
        throw Error("The activity service's list of activities is not a list");
    }
    std::vector<std::string> names;
    for (const Value& activity : answer) {
        if (!activity.is_object() || !activity.contains("name") || !activity["name"].is_string()) {
            throw Error(fmt::format(
                "The activity service's list of activities holds an entry without a name: {}",
                activity.dump().substr(0, 200)));
        }
        names.push_back(activity["name"].get<std::string>());
    }
    // Sorted by plain byte comparison, so for example "Z" sorts before "a".
    std::sort(names.begin(), names.end());
    return names;
}

bool valid_activity_name(std::string_view name) {
    // Capital letters, underscores and spaces fail, and the empty name is rejected outright.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

}  // namespace vorl
