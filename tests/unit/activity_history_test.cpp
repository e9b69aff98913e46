/*
 * Unit tests for History, a record of timestamped state entries, and for the free time helpers
 * get_time, get_seconds, get_duration and next_state_timestamp. prepare builds an entry from a
 * request without storing it. store puts a prepared entry in place, and record does both in one
 * call. load_states reads a saved mapping, normalises its keys, drops unknown fields and refreshes
 * statuses that are not final through a lookup callback. Most tests start from an empty History or
 * from a loader helper, so each case sees a known set of entries; ARGS and COMMAND are what every
 * new entry is expected to carry.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "activity/history.h"
#include "config/errors.h"

namespace vorl {
namespace {

// Every prepare and record call here passes these two values. The expected entries compare against
// them to show that an entry's command and args come from these and not from the request.
const Value ARGS = {{"activity", "a1"}, {"func", "process_activity"}};
const std::string COMMAND = "vorl -a a1 activity";

// Assigns the pairs in turn, so a repeated key keeps its last value.
Value request(std::initializer_list<std::pair<const char*, Value>> fields) {
    Value out = Value::object();
    for (const auto& [key, value] : fields) {
        out[key] = value;
    }
    return out;
}

// The two-step path that record also covers: the key prepare returns decides where store puts the
// entry.
void record(History& history, const Value& req) {
    auto [key, entry] = history.prepare(req, COMMAND, ARGS);
    history.store(std::move(key), std::move(entry));
}

TEST(ActivityHistory, NewEntryHasTheSevenFieldsThenCommandAndArgsOverwritten) {
    History history;
    auto [key, entry] = history.prepare(
        request({{"state", "paused"}, {"command", "ignored"}, {"status", nullptr}}), COMMAND, ARGS);
    // A normalised key is 19 characters with a lowercase 't' at index 10, as in
    // "2023-06-01t10:00:03"; every key in these tests has this form.
    EXPECT_EQ(key.size(), 19u);
    EXPECT_EQ(key[10], 't');
    // The request's "command" is replaced by COMMAND, and any of the seven fields the request
    // leaves out comes back null.
    const Value expected = {{"state", "paused"}, {"session", nullptr}, {"workflow_id", nullptr},
                            {"status", nullptr}, {"comment", nullptr}, {"command", COMMAND},
                            {"args", ARGS}};
    EXPECT_EQ(entry, expected);
    EXPECT_TRUE(history.empty()) << "prepare must not store";
}

TEST(ActivityHistory, TimestampAmendsTheEntryAtItsNormalisedKey) {
    History history;
    record(history, request({{"timestamp", "2023-06-01t10:00:03"},
                             {"create", true},
                             {"state", "in_progress"},
                             {"status", "Running"},
                             {"workflow_id", "w1"}}));
    // Another notation of the same second amends; fields not given stay.
    record(history, request({{"timestamp", "2023-06-01 10:00:03"}, {"status", "Succeeded"}}));
    // The blank-separated timestamp normalises to the same key as the 't' form, so no second entry
    // is made. The amended entry also keeps request-only fields: create from the first request and
    // the timestamp text of the second.
    ASSERT_EQ(history.size(), 1u);
    const Value& entry = history.states().at("2023-06-01t10:00:03");
    EXPECT_EQ(entry["status"], "Succeeded");
    EXPECT_EQ(entry["workflow_id"], "w1");
    EXPECT_EQ(entry["state"], "in_progress");
    EXPECT_EQ(entry["timestamp"], "2023-06-01 10:00:03");
    EXPECT_EQ(entry["create"], true);
}

// One running entry whose lookup answers "Error". After loading, the entry's status is this
// refreshed value, which prepare then refuses.
History loaded_with_error_status() {
    History history;
    const Value states = {
        {"2023-06-01t10:00:03",
         {{"state", "in_progress"}, {"status", "Running"}, {"workflow_id", "w1"}}}};
    history.load_states(states, [](const std::string&) { return WorkflowStatus{"Error", {}}; });
    return history;
}

// Each refused request must throw StateError with the exact message and must leave states() as it
// was.
TEST(ActivityHistory, RefusedRequestsNameTheProblemAndChangeNothing) {
    struct Case {
        Value request;
        std::string message;
    };
    // Without create, or with create false, a timestamp that has no entry is refused. With create
    // set, an unparseable timestamp fails with the parse message.
    const std::vector<Case> cases = {
        {request({{"timestamp", "2023-06-01t10:00:04"}, {"comment", "x"}}),
         "No state exists at 2023-06-01t10:00:04.  If you wish to create a new state back in "
         "time, use --create"},
        {request({{"timestamp", "2023-06-01t10:00:04"}, {"create", false}}),
         "No state exists at 2023-06-01t10:00:04.  If you wish to create a new state back in "
         "time, use --create"},
        {request({{"timestamp", "last tuesday"}, {"create", true}}),
         "Unable to parse date string: last tuesday"},
        {request({{"status", "install"}}), "Invalid status: install"},
        {request({{"state", "done"}}), "Invalid state: done"},
        // Status is checked before state.
        {request({{"state", "done"}, {"status", "install"}}), "Invalid status: install"},
        // The entry's own refreshed status counts when the request leaves it.
        {request({{"timestamp", "2023-06-01t10:00:03"}, {"comment", "c"}}),
         "Invalid status: Error"},
    };
    for (const Case& c : cases) {
        // The history is rebuilt for each case, so one case cannot change what the next one sees.
        History history = loaded_with_error_status();
        const Value before = history.states();
        try {
            history.prepare(c.request, COMMAND, ARGS);
            ADD_FAILURE() << "accepted " << c.request.dump();
        } catch (const StateError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // Compared with the snapshot taken before prepare, so a partial change would be caught.
        EXPECT_EQ(history.states(), before);
    }
}

// Here the request supplies a valid status that replaces the refreshed "Error", so the amend goes
// through, unlike the last refused case.
TEST(ActivityHistory, AValidStatusMendsAnEntryWithARefreshedPhase) {
    History history = loaded_with_error_status();
    record(history, request({{"timestamp", "2023-06-01t10:00:03"}, {"status", "Failed"}}));
    EXPECT_EQ(history.states().at("2023-06-01t10:00:03")["status"], "Failed");
}

// The key with a blank and the key with upper 'T' and 'Z' both normalise to the lowercase-'t' form
// without a zone. "sessionid" is renamed to workflow_id and wins over the existing "old" value.
// timestamp, create and extra are dropped. "Succeeded" counts as final, so the lookup is never
// called.
TEST(ActivityHistory, LoadNormalisesKeysRenamesSessionidAndKeepsOnlyTheSevenFields) {
    const Value states = {
        {"2023-06-01 10:00:03",
         {{"sessionid", "w7"},
          {"workflow_id", "old"},
          {"status", "Succeeded"},
          {"timestamp", "x"},
          {"create", true},
          {"extra", 1}}},
        {"2023-06-01T10:06:41Z", {{"state", "waiting_admin"}}},
    };
    History history;
    history.load_states(states, [](const std::string& id) -> WorkflowStatus {
        ADD_FAILURE() << "no refresh expected for " << id;
        return {};
    });
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history.states().at("2023-06-01t10:00:03"),
              (Value{{"workflow_id", "w7"}, {"status", "Succeeded"}}));
    EXPECT_EQ(history.states().at("2023-06-01t10:06:41"), (Value{{"state", "waiting_admin"}}));
    // start() is the earliest key.
    EXPECT_EQ(history.start(), "2023-06-01t10:00:03");
}

// The lookup is called for "Running" (w1), a null status (w2) and "Unknown" under a sessionid
// (w6). It is not called for "n/a" with an empty id, for "Failed", for "resume", or for an entry
// that has no status at all.
TEST(ActivityHistory, LoadRefreshesStatusesThatAreNotFinal) {
    const Value states = {
        {"2023-06-01t10:00:01", {{"status", "Running"}, {"workflow_id", "w1"}}},
        {"2023-06-01t10:00:02", {{"status", nullptr}, {"workflow_id", "w2"}}},
        {"2023-06-01t10:00:03", {{"status", "n/a"}, {"workflow_id", ""}}},
        {"2023-06-01t10:00:04", {{"status", "Failed"}, {"workflow_id", "w4"}}},
        {"2023-06-01t10:00:05", {{"status", "resume"}, {"workflow_id", "w5"}}},
        {"2023-06-01t10:00:06", {{"status", "Unknown"}, {"sessionid", "w6"}}},
        {"2023-06-01t10:00:07", {{"workflow_id", "w7"}}},
    };
    std::vector<std::string> asked;
    History history;
    history.load_states(states, [&](const std::string& id) {
        asked.push_back(id);
        return WorkflowStatus{"Succeeded", "2023-06-01T10:14:20Z"};
    });
    // The order of calls follows the key order of the loaded mapping.
    EXPECT_EQ(asked, (std::vector<std::string>{"w1", "w2", "w6"}));
    const std::vector<std::pair<const char*, Value>> expected = {
        {"2023-06-01t10:00:01", "Succeeded"}, {"2023-06-01t10:00:02", "Succeeded"},
        {"2023-06-01t10:00:03", "n/a"},       {"2023-06-01t10:00:04", "Failed"},
        {"2023-06-01t10:00:05", "resume"},    {"2023-06-01t10:00:06", "Succeeded"},
    };
    for (const auto& [key, status] : expected) {
        EXPECT_EQ(history.states().at(key)["status"], status) << key;
    }
    // An entry without a status is not given one by the refresh.
    EXPECT_FALSE(history.states().at("2023-06-01t10:00:07").contains("status"));
}

// Each failure names the bad key or the type found. Both a null Value and an empty object load as
// an empty history without any error.
TEST(ActivityHistory, LoadRefusesDamagedStatesNamingTheKey) {
    const WorkflowStatusLookup unused = [](const std::string&) { return WorkflowStatus{}; };
    struct Case {
        Value states;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"soon", Value::object()}},
         "state key 'soon' is not a date and time (Unable to parse date string: soon)"},
        {{{"2023-06-01t10:00:03", "text"}},
         "the state entry at '2023-06-01t10:00:03' is not a mapping but string"},
        {Value::array({1, 2}), "the states of the activity are not a mapping but array"},
    };
    for (const Case& c : cases) {
        History history;
        try {
            history.load_states(c.states, unused);
            ADD_FAILURE() << "accepted " << c.states.dump();
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    History history;
    history.load_states(Value(), unused);
    EXPECT_TRUE(history.empty());
    history.load_states(Value::object(), unused);
    EXPECT_TRUE(history.empty());
}

// Loaded entries appear in key order. Stored entries are appended in the order they were stored,
// and a store at an existing key amends that entry in its place. sorted(), start(), last() and
// find() all go by time rather than by insertion.
TEST(ActivityHistory, AdditionsGoToTheEndButLookupsAndOrderStayByTime) {
    History history;
    history.load_states(Value{{"2023-06-01t10:05:00", {{"state", "paused"}}},
                              {"2023-06-01t10:01:00", {{"state", "blocked"}}}},
                        [](const std::string&) { return WorkflowStatus{}; });
    history.store("2023-06-01t10:06:41", Value{{"state", "debug"}});
    history.store("2023-06-01t10:00:03", Value{{"state", "in_progress"}});
    history.store("2023-06-01t10:01:00", Value{{"state", "waiting_admin"}});  // amends

    std::vector<std::string> in_history_order;
    for (const auto& [key, entry] : history.states().items()) {
        in_history_order.push_back(key);
    }
    EXPECT_EQ(in_history_order,
              (std::vector<std::string>{"2023-06-01t10:01:00", "2023-06-01t10:05:00",
                                        "2023-06-01t10:06:41", "2023-06-01t10:00:03"}));
    std::vector<std::string> by_time;
    for (const History::Entry* entry : history.sorted()) {
        by_time.push_back(entry->first);
    }
    EXPECT_EQ(by_time, (std::vector<std::string>{"2023-06-01t10:00:03", "2023-06-01t10:01:00",
                                                 "2023-06-01t10:05:00", "2023-06-01t10:06:41"}));
    EXPECT_EQ(history.start(), "2023-06-01t10:00:03");
    EXPECT_EQ(history.last()->first, "2023-06-01t10:06:41");
    ASSERT_NE(history.find("2023-06-01t10:00:03"), nullptr);
    EXPECT_EQ((*history.find("2023-06-01t10:01:00"))["state"], "waiting_admin");
    // find returns nullptr when no entry has that key.
    EXPECT_EQ(history.find("2023-06-01t10:00:04"), nullptr);

    // document wraps the history as {activity: {start, states}}.
    const Value doc = history.document("a1");
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["a1"]["start"], "2023-06-01t10:00:03");
    EXPECT_EQ(doc["a1"]["states"].size(), 4u);
    // An empty history still gives its states as an empty object, not as null.
    EXPECT_EQ(History().document("a1")["a1"]["states"], Value::object());
}

TEST(ActivityHistory, TwoSpellingsOfOneTimeLoadAsOneEntryTheLaterWinning) {
    History history;
    history.load_states(Value{{"2023-06-01t10:00:03", {{"comment", "lower t"}}},
                              {"2023-06-01 10:00:03", {{"comment", "blank"}}},
                              {"2023-06-01T10:00:03", {{"comment", "upper T"}}}},
                        [](const std::string&) { return WorkflowStatus{}; });
    // All three spellings normalise to one key, so they load as a single entry.
    ASSERT_EQ(history.size(), 1u);
    // Raw keys in text order: blank, upper T, lower t.
    EXPECT_EQ((*history.find("2023-06-01t10:00:03"))["comment"], "lower t");
}

TEST(ActivityHistory, DurationsAreSigned) {
    // get_duration subtracts the first time from the second: 10:06:41 − 10:00:03 = 6·60 + 38 =
    // 398. Swapping the arguments gives −398, mixed notations are accepted, and an unparseable
    // text throws Error.
    EXPECT_EQ(get_duration("2023-06-01t10:00:03", "2023-06-01t10:06:41"), 398);
    EXPECT_EQ(get_duration("2023-06-01t10:06:41", "2023-06-01 10:00:03"), -398);
    EXPECT_THROW(get_duration("x", "2023-06-01t10:00:03"), Error);
}

TEST(ActivityHistory, SecondsOfOneText) {
    // Seconds since the epoch: one day plus one second is 86400 + 1 = 86401. An offset such as
    // +05:00 is ignored, not applied, so the result matches the same time without one. Month 13
    // throws.
    EXPECT_EQ(get_seconds("1970-01-02t00:00:01"), 86401);
    EXPECT_EQ(get_seconds("2023-06-01 10:00:03+05:00"), get_seconds("2023-06-01t10:00:03"));
    EXPECT_THROW(get_seconds("2023-13-01t00:00:00"), Error);
}

// Long histories are freed on several threads, when cleared, reloaded and
// destroyed; what is loaded afterwards must be whole (under the sanitizer
// build this also shows nothing is freed twice or touched after freeing).
TEST(ActivityHistory, LongHistoriesClearReloadAndFreeWhole) {
    // Builds count entries one minute apart: day 1 + i/1440, hour i/60 % 24, minute i % 60. For
    // example, i = 1500 gives "2023-06-02t01:00:00".
    auto states = [](int count, const char* comment) {
        Value out = Value::object();
        for (int i = 0; i < count; ++i) {
            out[fmt::format("2023-06-{:02d}t{:02d}:{:02d}:00", 1 + i / 1440, i / 60 % 24, i % 60)] =
                {{"state", "in_progress"}, {"comment", comment}, {"args", ARGS}};
        }
        return out;
    };
    auto history = std::make_unique<History>();
    // These entries carry no status, and a null lookup is passed.
    history->load_states(states(5000, "first"), nullptr);
    ASSERT_EQ(history->size(), 5000u);
    history->load_states(states(3000, "second"), nullptr);  // frees the first load
    ASSERT_EQ(history->size(), 3000u);
    for (const History::Entry* entry : history->sorted()) {
        ASSERT_EQ(entry->second["comment"], "second");
        ASSERT_EQ(entry->second["args"], ARGS);
    }
    // The copy must stay whole after the original is cleared and destroyed.
    History copy = *history;
    history->clear();
    EXPECT_TRUE(history->empty());
    EXPECT_EQ(copy.size(), 3000u);
    EXPECT_EQ(copy.sorted().back()->second["comment"], "second");
    history.reset();
}

TEST(ActivityHistory, GetTimeNowForNothing) {
    // A null or empty value gives the current time in the 19-character key form. An ISO text is
    // cut to the second and its offset is dropped without conversion, so 14:05:09 stays 14:05:09.
    EXPECT_EQ(get_time(Value()).size(), 19u);
    EXPECT_EQ(get_time(Value("")).size(), 19u);
    EXPECT_EQ(get_time(Value("2023-06-01T14:05:09.123+02:00")), "2023-06-01t14:05:09");
}

TEST(ActivityHistory, NextStateTimestampCarriesIntoMinutesDaysAndYears) {
    // One second is added with carries. 2024 is a leap year, so it goes to Feb 29; 2023 goes to
    // Mar 1. The last case rolls into the next year.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2023-06-01t10:00:03", "2023-06-01t10:00:04"},
        {"2023-06-01t10:00:59", "2023-06-01t10:01:00"},
        {"2024-02-28t23:59:59", "2024-02-29t00:00:00"},
        {"2023-02-28t23:59:59", "2023-03-01t00:00:00"},
        {"2023-12-31t23:59:59", "2024-01-01t00:00:00"},
    };
    for (const auto& [key, next] : cases) {
        EXPECT_EQ(next_state_timestamp(key), next) << key;
    }
}

// Entries another command made (as loaded from the file).
History loaded_history(const Value& states) {
    History history;
    history.load_states(states, [](const std::string&) { return WorkflowStatus{"Running", {}}; });
    return history;
}

// A create request at 10:00:03Z finds that second and 10:00:04 taken by loaded entries. record
// therefore uses 10:00:05 and returns that key.
TEST(ActivityHistory, ANewEntryNeverLandsOnAnotherCommandsEntry) {
    const Value annotation = {{"state", nullptr},
                              {"workflow_id", "w1"},
                              {"status", "resume"},
                              {"comment", "after fix"},
                              {"command", "vorl -a a1 resume after fix"}};
    History history = loaded_history(
        {{"2023-06-01t10:00:03", annotation}, {"2023-06-01t10:00:04", {{"state", "paused"}}}});
    // The closing entry of a workflow that finished in the annotation's
    // second: both seconds are taken, so it goes to the next free one.
    const std::string key = history.record(
        request(
            {{"timestamp", "2023-06-01T10:00:03Z"}, {"state", "waiting_admin"}, {"create", true}}),
        COMMAND, ARGS);
    EXPECT_EQ(key, "2023-06-01t10:00:05");
    ASSERT_EQ(history.size(), 3u);
    // The annotation keeps every field it had, including its null state.
    const Value& kept = history.states().at("2023-06-01t10:00:03");
    EXPECT_EQ(kept["status"], "resume");
    EXPECT_EQ(kept["comment"], "after fix");
    EXPECT_EQ(kept["command"], "vorl -a a1 resume after fix");
    EXPECT_TRUE(kept["state"].is_null());
    EXPECT_EQ(history.states().at("2023-06-01t10:00:04")["state"], "paused");
    EXPECT_EQ(history.states().at(key)["state"], "waiting_admin");

    // Naming an entry's time without create still amends it.
    history.record(request({{"timestamp", "2023-06-01t10:00:03"}, {"status", "Succeeded"}}),
                   COMMAND, ARGS);
    // An amend adds no entry.
    EXPECT_EQ(history.size(), 3u);
    EXPECT_EQ(history.states().at("2023-06-01t10:00:03")["status"], "Succeeded");
}

// A request without a timestamp takes the current time. Entries at now and now+1 belong to another
// command, so record must go past both.
TEST(ActivityHistory, RequestsWithoutTimeMoveOffOthersButAmendTheirOwn) {
    // Another command's entry in the current second (or the next, should the
    // clock tick meanwhile): an abort now must not amend it.
    std::string now = get_time();
    History history = loaded_history(
        {{now, {{"state", "debug"}, {"comment", "stage failed"}}},
         {next_state_timestamp(now), {{"state", "debug"}, {"comment", "stage failed"}}}});
    const std::string abort_key =
        history.record(request({{"comment", "stop"}, {"status", "abort"}}), COMMAND, ARGS);
    // A plain string comparison is enough because keys have a fixed width and their fields run
    // from largest to smallest.
    EXPECT_GT(abort_key, next_state_timestamp(now));
    EXPECT_EQ(history.size(), 3u);
    for (const std::string& key : {now, next_state_timestamp(now)}) {
        EXPECT_EQ(history.states().at(key)["state"], "debug");
        EXPECT_EQ(history.states().at(key)["comment"], "stage failed");
    }

    // Two requests of this command in one second amend its own entry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        History own;
        const std::string before = get_time();
        const std::string first = own.record(request({{"state", "paused"}}), COMMAND, ARGS);
        const std::string second = own.record(request({{"comment", "lunch"}}), COMMAND, ARGS);
        if (get_time() != before) {
            continue;  // the clock ticked: not one second
        }
        // Both requests land on the same key, and their fields are merged into one entry.
        EXPECT_EQ(first, second);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own.states().at(first)["state"], "paused");
        EXPECT_EQ(own.states().at(first)["comment"], "lunch");
        return;
    }
    ADD_FAILURE() << "never two requests within one second";
}

// With true as the fourth argument, a second record by the same command in the same second gets
// its own later key instead of amending the first.
TEST(ActivityHistory, TwoStagesInOneSecondKeepAnEntryEach) {
    History history;
    const std::string one = history.record(
        request({{"state", "in_progress"}, {"status", "Running"}, {"comment", "Run one"}}), COMMAND,
        ARGS, true);
    const std::string two = history.record(
        request({{"state", "in_progress"}, {"status", "Running"}, {"comment", "Run two"}}), COMMAND,
        ARGS, true);
    // The later call gets the later key; the string order matches the time order.
    EXPECT_LT(one, two);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history.states().at(one)["comment"], "Run one");
    EXPECT_EQ(history.states().at(two)["comment"], "Run two");
    // The stage's own updates by its key still amend it.
    history.record(request({{"timestamp", one}, {"status", "Succeeded"}}), COMMAND, ARGS);
    EXPECT_EQ(history.states().at(one)["status"], "Succeeded");
    EXPECT_EQ(history.states().at(two)["status"], "Running");
}

}  // namespace
}  // namespace vorl
