/*
 * Tests the decoding and walking of workflow nodes. compressedNodes text is base64-decoded and
 * gunzipped under a byte bound, then read into a NodeMap. That dedicated JSON reader is checked
 * against node_map_from_value over the general Value parser, including duplicate members and odd
 * kinds. A NodeIndex built on the map keeps node numbers across polls, and sort_phases walks
 * children depth first from a root. Stage-specific labels and pod names derived from node fields
 * are checked case by case; PrintTo makes failing node comparisons readable.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "activity/workflow_nodes.h"
#include "gzip_base64.h"
#include "logging/text_helpers.h"
#include "node_index_view.h"

namespace vorl {

// A node in a failure message: its fields, not its bytes.
void PrintTo(const WorkflowNode& node, std::ostream* out) {
    // A present field is quoted and an absent one prints as a bare dash, so an empty string and a
    // missing field look different in a failure.
    auto text = [](const std::optional<std::string_view>& field) {
        return field ? fmt::format("\"{}\"", *field) : std::string("-");
    };
    *out << fmt::format(
        "{{id {} name {} displayName {} type {} template {}/{} started {} phase {} finished {} "
        "message {} main-logs {} children [{}]{}}}",
        text(node.id), text(node.name), text(node.display_name), text(node.type),
        text(node.template_name), text(node.template_ref), text(node.started_at), text(node.phase),
        text(node.finished_at), text(node.message), text(node.main_logs_key),
        fmt::join(node.children, " "), node.children_malformed ? " malformed" : "");
}

namespace {

using testing_support::gzip;
using testing_support::gzip_base64;

// The compressed path must give the same map as parsing the plain JSON and converting the Value,
// so both readers are held to one result.
TEST(WorkflowNodes, DecodesCompressedNodes) {
    const std::string json = R"({"w": {"id": "w", "children": ["w-1"]}, "w-1": {"id": "w-1"}})";
    DecodedNodes decoded = decode_compressed_nodes(gzip_base64(json));
    ASSERT_TRUE(decoded.nodes) << decoded.problem;
    EXPECT_EQ(decoded.nodes, node_map_from_value(Value::parse(json)));

    // Line breaks inside the base64 text are passed over.
    std::string wrapped = gzip_base64(json);
    // Offset ten falls inside the base64 text, and the spaces after the break must be skipped as
    // well as the newline.
    wrapped.insert(10, "\n  ");
    EXPECT_TRUE(decode_compressed_nodes(wrapped).nodes);
}

TEST(WorkflowNodes, RefusesWhatCannotBeDecoded) {
    struct Case {
        const char* name;
        std::string encoded;
        const char* problem;
    };
    // Valid JSON whose inflated size is far above the 65536 bound passed below, so this case can
    // only fail on the size check, never on parsing.
    const std::string big = std::string(100000, ' ') + "{}";
    // The cases fail at successive stages: base64, gzip header, gzip body, JSON syntax, top-level
    // shape and size; "cut short" keeps only the first 24 bytes of a real gzip stream.
    const std::vector<Case> cases = {
        {"not base64", "!!!", "compressedNodes is not base64"},
        {"not gzip", testing_support::base64("plain text, not gzip"), "compressedNodes not gzip"},
        {"cut short", testing_support::base64(gzip("{\"a\": 1}").substr(0, 24)),
         "compressedNodes not gzip data: corrupt or cut short"},
        {"not JSON", gzip_base64("{a: [1,"), "compressedNodes: the node map is not JSON"},
        {"not a mapping", gzip_base64("[1]"), "compressedNodes: the node map is not a mapping"},
        {"beyond the bound", gzip_base64(big), "compressedNodes inflates to more than 65536 bytes"},
    };
    for (const Case& c : cases) {
        // Messages are matched by prefix only, so the decoder may add detail after the stated
        // text.
        DecodedNodes decoded = decode_compressed_nodes(c.encoded, 65536);
        EXPECT_FALSE(decoded.nodes) << c.name;
        EXPECT_TRUE(decoded.problem.starts_with(c.problem)) << c.name << ": " << decoded.problem;
    }
}

// The node map reader keeps only some fields; it must read them as the
// general JSON reader does, whatever else the nodes hold.
TEST(WorkflowNodes, JsonReaderReadsAsTheGeneralReader) {
    // The texts exercise every escape form, nested values the reader has to skip over, fields of
    // the wrong kind, nodes that are not mappings and a repeated node id.
    const std::vector<std::string> texts = {
        R"({})",
        R"( {"w" : {"id":"w","children":["w-1","w-2"],"displayName":"w"} } )",
        R"({"w": {"name": "a\"b\\c\/d\n\t\u00e9\u20ac\ud83d\ude00", "type": "Pod",
                  "templateName": "t", "templateRef": {"name": "x", "template": "rebuild-node"},
                  "startedAt": "2026-01-01T00:00:00Z", "finishedAt": null, "phase": "Pending",
                  "message": "ImagePullBackOff: Back-off pulling image \"x:1\"",
                  "inputs": {"parameters": [{"name": "p", "value": "{\"nested\": [1, 2]}"}]},
                  "resourcesDuration": {"cpu": 1, "memory": -2.5e3}, "boundaryID": "w",
                  "outputs": {"exitCode": "0", "artifacts": [
                      {"name": "other", "s3": {"key": "a/b/c.log"}},
                      {"name": "main-logs", "s3": {"bucket": "b", "key": "w/w-t-1/main.log"}},
                      {"name": "main-logs", "s3": {"key": "second"}}]}}})",
        // Fields of the wrong kind, nodes that are not mappings, odd children.
        R"({"a": {"id": 1, "name": ["x"], "displayName": {"k": "v"}, "type": true,
                  "children": "w-1", "phase": null, "message": 5,
                  "outputs": {"artifacts": "none"}},
            "b": [1, 2, {"c": null}], "c": "text", "d": 12.5, "e": null, "f": false,
            "g": {"children": ["x", 3, null], "templateRef": "plain",
                  "outputs": {"artifacts": [{"name": "main-logs"}, 7]}},
            "h": {"children": null, "templateRef": {"template": 5}},
            "a": {"id": "duplicate"}})",
        R"({"\u0077": {"displayName": "\u00e9"}})",
    };
    for (const std::string& text : texts) {
        std::string problem;
        // The dedicated reader has to accept every one of these texts; any problem it reports is
        // shown with the text.
        std::optional<NodeMap> read = node_map_from_json(text, problem);
        ASSERT_TRUE(read) << text << ": " << problem;
        // Both maps go through seen before comparing, so only what seen takes from a node has to
        // match.
        EXPECT_EQ(seen(*read), seen(*node_map_from_value(Value::parse(text)))) << text;
    }
    std::string problem;
    // This text holds the message with escaped quotes; they must come out as plain quote
    // characters.
    std::optional<NodeMap> pending = node_map_from_json(texts[2], problem);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->begin()->second->message,
              R"(ImagePullBackOff: Back-off pulling image "x:1")");
    // A lone surrogate cannot be UTF-8: it reads as the replacement character.
    std::optional<NodeMap> lone =
        node_map_from_json(R"({"w": {"displayName": "\ud800 lone"}})", problem);
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->begin()->second->display_name, "\xEF\xBF\xBD lone");
}

// A member that stands twice: the last one counts, whole, as in a parsed
// mapping, even where it is of another kind than the first or gives less.
TEST(WorkflowNodes, RepeatedMembersAndIdsReadAsTheGeneralReader) {
    // Each case repeats a member at a different depth: a node field, children, templateRef,
    // outputs, artifacts, s3, or the node id itself.
    struct Case {
        const char* name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"plain fields", R"({"w": {"id": "w", "phase": "Running", "id": 5, "phase": "Failed"}})"},
        {"children", R"({"w": {"children": ["a"], "children": 3, "children": ["b", "c"]}})"},
        {"children then null", R"({"w": {"children": ["a"], "children": null}})"},
        {"templateRef", R"({"w": {"templateRef": {"template": "t"}, "templateRef": {}},
                           "x": {"templateRef": {"template": "t"}, "templateRef": "plain"},
                           "y": {"templateRef": {"template": "t", "template": 7}}})"},
        {"outputs", R"({"w": {"outputs": {"artifacts": [{"name": "main-logs",
                                                         "s3": {"key": "a/p/main.log"}}]},
                              "outputs": {"exitCode": "0"}},
                        "x": {"outputs": {"artifacts": [{"name": "main-logs",
                                                         "s3": {"key": "a/p/main.log"}}]},
                              "outputs": 1}})"},
        {"artifacts", R"({"w": {"outputs": {"artifacts": [{"name": "main-logs",
                                                           "s3": {"key": "a/p/main.log"}}],
                                            "artifacts": [{"name": "other"}]}},
                          "x": {"outputs": {"artifacts": [{"name": "main-logs",
                                                           "s3": {"key": "k1"}}],
                                            "artifacts": "none"}}})"},
        {"s3", R"({"w": {"outputs": {"artifacts": [
                      {"name": "main-logs", "s3": {"key": "k1"}, "s3": {"bucket": "b"}}]}},
                   "x": {"outputs": {"artifacts": [
                      {"name": "main-logs", "s3": {"key": "k1"}, "s3": "k2"}]}},
                   "y": {"outputs": {"artifacts": [
                      {"name": "main-logs", "name": "other", "s3": {"key": "k1"}},
                      {"name": "main-logs", "s3": {"key": "k2", "key": "k3"}}]}}})"},
        {"id twice, last a node", R"({"w": {"displayName": "one"}, "v": {},
                                      "w": {"displayName": "two"}})"},
        {"id twice, last no mapping", R"({"w": {"displayName": "one"}, "w": 8, "v": {}})"},
        {"id thrice", R"({"w": {"displayName": "one"}, "w": [1], "w": {"phase": "P"}})"},
        {"id first no mapping", R"({"w": null, "v": {"id": "v"}, "w": {"id": "w"}})"},
    };
    for (const Case& c : cases) {
        std::string problem;
        // The dedicated reader is compared below with the general parse of the same text, case by
        // case.
        std::optional<NodeMap> fast = node_map_from_json(c.text, problem);
        ASSERT_TRUE(fast) << c.name << ": " << problem;
        EXPECT_EQ(seen(*fast), seen(*node_map_from_value(Value::parse(c.text)))) << c.name;
    }

    // What the monitor then walks, spelled out for two of them.
    std::string problem;
    // "w" stands twice, and its last templateRef has no template, so the last member wins whole
    // and template_ref is left empty.
    std::optional<NodeMap> twice = node_map_from_json(
        R"({"w": {"children": ["v"], "displayName": "one"}, "v": {},
            "w": {"displayName": "two", "children": ["v"], "templateRef": {"template": "t"},
                  "templateRef": {"name": "n"}}})",
        problem);
    ASSERT_TRUE(twice) << problem;
    // The repeated id gets one number, so two ids give size two, and "w" keeps number zero from
    // its first place in the text.
    const NodeIndex index(*twice);
    ASSERT_EQ(index.size(), 2U);
    EXPECT_EQ(index.id(0), "w");
    ASSERT_NE(index.find("w"), nullptr);
    EXPECT_EQ(index.find("w")->display_name, "two");
    EXPECT_EQ(index.find("w")->template_ref, std::nullopt);
    // The walk uses the last "w", whose only child is "v".
    EXPECT_EQ(sort_phases("w", index), (std::vector<std::string>{"w", "v"}));

    // The last "w" is a string, so no node is kept under that id, even though an earlier member
    // for it was a mapping.
    std::optional<NodeMap> dropped =
        node_map_from_json(R"({"w": {"children": ["v"]}, "v": {}, "w": "gone"})", problem);
    ASSERT_TRUE(dropped) << problem;
    EXPECT_EQ(NodeIndex(*dropped).find("w"), nullptr);
    // With no node for the root, the walk lists only the root id itself.
    EXPECT_EQ(sort_phases("w", NodeIndex(*dropped)), (std::vector<std::string>{"w"}));
}

// The monitor points one index at each poll's map: numbers stay, nodes are
// those of the map at hand.
TEST(WorkflowNodes, IndexKeepsNumbersFromPollToPoll) {
    // The first map holds w and a; the second drops w and adds b.
    std::string problem;
    std::optional<NodeMap> first = node_map_from_json(R"({"w": {}, "a": {}})", problem);
    std::optional<NodeMap> second = node_map_from_json(R"({"b": {}, "a": {"id": "a"}})", problem);
    ASSERT_TRUE(first && second);
    // Numbers come from the first map (w 0, a 1), and point_at appends b as 2. find answers only
    // from the map the index points at now, so w is not found.
    NodeIndex index(*first);
    index.point_at(*second);
    ASSERT_EQ(index.size(), 3U);
    EXPECT_EQ(index.number("w"), 0U);
    EXPECT_EQ(index.number("a"), 1U);
    EXPECT_EQ(index.number("b"), 2U);
    EXPECT_EQ(index.find("w"), nullptr);
    ASSERT_NE(index.find("a"), nullptr);
    EXPECT_EQ(index.find("a")->id, "a");
    // An id never seen in any map gets no number.
    EXPECT_EQ(index.number("c"), std::nullopt);
}

TEST(WorkflowNodes, JsonReaderRefusesWhatIsNotJson) {
    const std::vector<std::string> texts = {
        "",
        "{",
        R"({"a")",
        R"({"a": })",
        R"({"a": {"b": }})",
        "[1]",
        R"({"a": 1,})",
        R"({"a": tru})",
        R"({"a": 01})",
        R"({"a": "x\q"})",
        "{} {}",
        R"({'a': 1})",
        R"({"a": [1 2]})",
        R"({"a": {"id": "\u12"}})",
        std::string("{\"a\": \"tab\there\"}").replace(8, 2, "\t"),
    };
    for (const std::string& text : texts) {
        std::string problem;
        // A refusal must give no map and a non-empty problem, never one without the other.
        EXPECT_FALSE(node_map_from_json(text, problem)) << text;
        EXPECT_FALSE(problem.empty()) << text;
    }
}

TEST(WorkflowNodes, GunzipReadsSeveralMembersAndHonoursTheBound) {
    std::string problem;
    // Two gzip members back to back: inflating goes on after the first member's trailer and joins
    // both outputs.
    const std::string two = gzip("first ") + gzip("second");
    EXPECT_EQ(gunzip(two, 1000, problem), "first second");
    // The last member's stated size is only a first guess at the room needed.
    const std::string large(20000, 'y');
    // The last member states a size of one byte while 20001 bytes come out in all, so the output
    // room must grow past that guess.
    EXPECT_EQ(gunzip(gzip(large) + gzip("z"), 1 << 20, problem), large + "z");
    // Exactly at the bound is fine; one byte over is not.
    const std::string text(5000, 'x');
    // The bound is inclusive: 5000 bytes pass a bound of 5000, and a bound of 4999 gives no result
    // at all.
    EXPECT_EQ(gunzip(gzip(text), 5000, problem), text);
    EXPECT_EQ(gunzip(gzip(text), 4999, problem), std::nullopt);
}

TEST(WorkflowNodes, NodeMapFromCompressedOrPlainNodes) {
    // workflow_node_map reads status.nodes when it is given as a plain mapping.
    const Value nodes = {{"w", {{"id", "w"}}}};
    Value plain = {{"status", {{"nodes", nodes}}}};
    EXPECT_EQ(workflow_node_map(plain).nodes, node_map_from_value(nodes));

    // It reads status.compressedNodes, as base64 gzip text, when that is given instead.
    Value compressed = {{"status", {{"compressedNodes", gzip_base64(nodes.dump())}}}};
    EXPECT_EQ(workflow_node_map(compressed).nodes, node_map_from_value(nodes));

    struct Case {
        const char* name;
        Value object;
        bool absent;
    };
    // absent is true only when there is nothing to read yet (no status, or a status without
    // nodes). Nodes that are present but of the wrong kind give absent false, so callers can tell
    // waiting apart from broken data.
    const std::vector<Case> cases = {
        {"no status", Value{{"metadata", Value::object()}}, true},
        {"no nodes yet", Value{{"status", {{"phase", "Pending"}}}}, true},
        {"nodes a list", Value{{"status", {{"nodes", Value::array({1, 2})}}}}, false},
        {"compressed not text", Value{{"status", {{"compressedNodes", 12}}}}, false},
        {"compressed a list", Value{{"status", {{"compressedNodes", gzip_base64("[1]")}}}}, false},
    };
    for (const Case& c : cases) {
        DecodedNodes decoded = workflow_node_map(c.object);
        EXPECT_FALSE(decoded.nodes) << c.name;
        EXPECT_EQ(decoded.absent, c.absent) << c.name;
    }
}

TEST(WorkflowNodes, SortPhasesWalksDepthFirstFromTheRoot) {
    // The keys are out of order on purpose: the walk follows children lists, not the order of the
    // keys.
    const Value nodes = Value::parse(R"({
        "w-3": {"children": ["w-4"]},
        "w": {"children": ["w-1", "w-3"]},
        "w-1": {"children": ["w-2", "w-4"]},
        "w-2": {},
        "w-4": {"children": []},
        "loose": {"children": ["w-1"]},
        "w-5": {"children": null}
    })");
    // w-4 is reached from w-1 first and listed there once; "loose" is not
    // reachable; w-missing is listed although it has no node.
    EXPECT_EQ(sort_phases("w", nodes), (std::vector<std::string>{"w", "w-1", "w-2", "w-4", "w-3"}));

    Value with_missing = nodes;
    // w-2 now lists a child with no node and a child leading back to the root. The missing id is
    // listed, and the root is not visited a second time.
    with_missing["w-2"]["children"] = Value::array({"w-missing", "w"});
    EXPECT_EQ(sort_phases("w", with_missing),
              (std::vector<std::string>{"w", "w-1", "w-2", "w-missing", "w-4", "w-3"}));
    // A root with no node gives a list holding just the root id.
    EXPECT_EQ(sort_phases("other", nodes), (std::vector<std::string>{"other"}));
}

TEST(WorkflowNodes, SortPhasesIsEmptyForMalformedChildren) {
    // Children given as a string, a mapping or a list holding a non-string make the whole result
    // empty rather than partial.
    for (const char* children : {R"("w-1")", "{}", "[1]"}) {
        const Value nodes = Value::parse(fmt::format(
            R"({{"w": {{"children": ["w-1"]}}, "w-1": {{"children": {}}}}})", children));
        EXPECT_TRUE(sort_phases("w", nodes).empty()) << children;
    }
}

TEST(WorkflowNodes, GenerateUserReadableByStage) {
    struct Case {
        const char* stage;
        const char* name;
        const char* label;
    };
    // Traces: under process-media, a name with three parts gives its last part, two parts give the
    // middle one, and a single part falls back to the display name. deliver-product keeps
    // "alpha-1" from "alpha-1-x7", and deploy-product gives an empty label.
    const std::vector<Case> cases = {
        {"process-media", "w.extract(0).extract-tar-file-a.tgz", "extract-tar-file-a.tgz"},
        {"process-media", "w.extract(0).unpack", "extract(0)"},
        {"process-media", "w.extract", "disp"},
        {"deliver-product", "w.alpha-1-x7.more", "alpha-1"},
        {"deploy-product", "w.alpha", ""},
        {"post-install-check", "w", "disp"},
        {"management-nodes-rollout", "w.rollout.rebuild-node(12)", "rebuild-node"},
        {"managed-nodes-rollout", "w.rollout.a.b(3)", "a.b"},
        {"managed-nodes-rollout", "w.rollout", "disp"},
        {"pre-install-check", "w.check-nodes-[0]", "check-nodes"},
        {"pre-install-check", "w.verify-node[12]", "verify"},
        {"pre-install-check", "w.verify-node12", "verify-node"},
        {"update-kesh-config", "w.update[3].x", "update"},
        {"unknown", "w.step-a12", "step-a"},
        {"unknown", "w", "disp"},
    };
    for (const Case& c : cases) {
        // Each expected label goes through format_column too, so the test checks the label chosen
        // and not its padding.
        EXPECT_EQ(generate_user_readable(c.stage, c.name, "disp"), format_column(c.label))
            << c.stage << " " << c.name;
    }
}

TEST(WorkflowNodes, PodNameOfANode) {
    struct Case {
        const char* node;
        std::optional<std::string> pod;
    };
    // The pod name puts the template between the id's text before its last dash and the text after
    // it, so "a1-x9k2-1234" with "run-check" gives "a1-x9k2-run-check-1234". An empty templateName
    // gives way to templateRef.template, and no template leaves the middle empty. An id with no
    // dash, a missing id or a numeric id gives no name.
    const std::vector<Case> cases = {
        {R"({"id": "a1-x9k2-1234", "templateName": "run-check"})", "a1-x9k2-run-check-1234"},
        {R"({"id": "a1-1234", "templateRef": {"template": "verify-node"}})", "a1-verify-node-1234"},
        {R"({"id": "a1-1234", "templateName": "", "templateRef": {"template": "t"}})", "a1-t-1234"},
        {R"({"id": "a1-1234"})", "a1--1234"},
        {R"({"id": "nodash", "templateName": "t"})", std::nullopt},
        {R"({"templateName": "t"})", std::nullopt},
        {R"({"id": 12})", std::nullopt},
    };
    for (const Case& c : cases) {
        // node_from_value takes a NodeMap as its second argument; a fresh empty one serves each
        // case.
        NodeMap texts;
        EXPECT_EQ(pod_name_of(node_from_value(Value::parse(c.node), texts)), c.pod) << c.node;
    }
}

}  // namespace
}  // namespace vorl
