/*
 * Tests ApiInterface against three recording fakes: the activity service, the Kubernetes API that
 * holds the client credentials, and Keycloak, which turns those credentials into a bearer token.
 * Each test queues canned outcomes on the shared logs, drives the interface, then checks what the
 * logs recorded: method, URL, headers, body and timeout. The fixture pins VORL_API_GATEWAY and
 * clears the URL variables, so every base URL starts from a known state. Later tests cover how
 * failures to read credentials or get a token become AuthException, and also check list_activity
 * and valid_activity_name.
 */
#include "backend/api_interface.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/activity_list.h"
#include "config/errors.h"
#include "fake_transport.h"

namespace vorl {
namespace {

using testing::FakeTransport;

// Encodes by feeding each byte into a bit buffer and emitting one letter per 6 bits, then padding.
// For example, "f" (102) emits index 102>>2 = 25 ('Z'), leaves 2 bits and ends as "Zg==".
std::string b64(std::string_view text) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        // Only the low `bits` bits are still pending; anything above them has already been emitted
        // and is masked off by the & 63 below.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(buffer >> bits) & 63]);
        }
    }
    // Leftover 2 or 4 bits are shifted left and zero-filled to make one last 6-bit letter, as with
    // 102<<4 & 63 = 32 ('g') for "f".
    if (bits > 0) {
        out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
    }
    // Pads the output to a multiple of four letters.
    while (out.size() % 4) {
        out.push_back('=');
    }
    return out;
}

// The client-id value is wrapped in a space and a newline. The grant test expects
// client_id=admin-client, so Auth must tolerate whitespace around the encoded text.
Value secret(const std::string& id, const std::string& password) {
    return Value{{"kind", "Secret"},
                 {"data", {{"client-id", " " + b64(id) + "\n"}, {"client-secret", b64(password)}}}};
}

// Returns the first header whose name matches exactly, or nullopt. This lets tests assert that a
// header is absent with EXPECT_FALSE.
std::optional<std::string> header(const http::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// An ApiInterface whose service, Kubernetes API and Keycloak are recording fakes.
class ApiTest : public ::testing::Test {
protected:
    // Environment variables are process-wide. Clearing the URL variables here keeps values set by
    // an earlier test (SettingsChooseTheBaseUrlAndResource sets them) from changing this test's
    // base URL.
    void SetUp() override {
        unsetenv("VORL_API_URL");
        unsetenv("VORL_API_URL_RESOURCE");
        setenv("VORL_API_GATEWAY", "gw.example", 1);
    }
    void TearDown() override { unsetenv("VORL_API_GATEWAY"); }

    // Every kube client Auth builds is counted and shares m_kube, so queued outcomes and recorded
    // requests stay visible however many clients Auth creates.
    std::unique_ptr<Auth> make_auth() {
        Auth::Access access;
        access.make_kube_client = [this] {
            ++m_kube_clients;
            return kube::Client({"https://k8s", "", false, "", "", ""},
                                std::make_unique<FakeTransport>(m_kube));
        };
        access.make_transport = [this] { return std::make_unique<FakeTransport>(m_keycloak); };
        return std::make_unique<Auth>(access);
    }
    ApiInterface make_api(std::optional<std::string> apiurl = std::nullopt,
                          std::optional<std::string> resource = std::nullopt) {
        // The service fake shares m_service, so requests made inside the interface can be read
        // back by the test afterwards.
        return ApiInterface(apiurl, resource, std::make_unique<FakeTransport>(m_service),
                            make_auth());
    }
    // The cluster hands out the credentials and Keycloak a token.
    void cluster_grants(const std::string& token = "tok-123") {
        // Queues exactly one secret answer and one token answer. One token fetch uses both, so
        // tests that build several interfaces call this once per interface.
        m_kube->outcomes.push_back(
            FakeTransport::answer(200, secret("admin-client", "s3cr3t").dump()));
        m_keycloak->outcomes.push_back(
            FakeTransport::answer(200, Value{{"access_token", token}, {"expires_in", 300}}.dump()));
    }

    // Shared pointers let fakes created inside Auth and ApiInterface keep writing to logs that the
    // fixture still owns and reads.
    std::shared_ptr<FakeTransport::Log> m_service = std::make_shared<FakeTransport::Log>();
    std::shared_ptr<FakeTransport::Log> m_kube = std::make_shared<FakeTransport::Log>();
    std::shared_ptr<FakeTransport::Log> m_keycloak = std::make_shared<FakeTransport::Log>();
    int m_kube_clients = 0;
};

// The eleven calls below run in the same order as the rows of the table, so row i describes
// recorded request i.
TEST_F(ApiTest, EveryEndpointHasItsMethodPathBodyAndTimeLimit) {
    cluster_grants();
    ApiInterface api = make_api();
    Value payload = {{"name", "act-1"}, {"input_parameters", Value::object()}};
    api.get_activities();
    api.get_activity("act-1");
    // activity_exists is expected to send the same GET as get_activity.
    api.activity_exists("act-1");
    api.post_activity(payload);
    api.patch_activity("act-1", payload);
    api.post_activity_history_run("act-1", payload);
    api.post_resume("act-1", payload);
    api.post_restart("act-1", payload);
    api.abort_activity("act-1", payload);
    api.get_activity_sessions("act-1");
    api.get_activity_session("act-1", "s-9");

    struct Expected {
        const char* method;
        const char* path;
        bool body;
        bool limited;
    };
    std::vector<Expected> expected = {
        {"GET", "/activities", false, false},
        {"GET", "/activities/act-1", false, false},
        {"GET", "/activities/act-1", false, false},
        {"POST", "/activities", true, false},
        {"PATCH", "/activities/act-1", true, false},
        {"POST", "/activities/act-1/history/run", true, false},
        {"POST", "/activities/act-1/history/resume", true, false},
        {"POST", "/activities/act-1/history/restart", true, false},
        {"POST", "/activities/act-1/history/abort", true, true},
        {"GET", "/activities/act-1/sessions", false, false},
        {"GET", "/activities/act-1/sessions/s-9", false, false},
    };
    ASSERT_EQ(m_service->requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const http::Request& r = m_service->requests[i];
        SCOPED_TRACE(r.url);
        EXPECT_EQ(r.method, expected[i].method);
        EXPECT_EQ(r.url, std::string("https://gw.example/apis/vorl/v1") + expected[i].path);
        EXPECT_EQ(header(r, "Authorization"), "Bearer tok-123");
        if (expected[i].body) {
            EXPECT_EQ(r.body, payload.dump());
            EXPECT_EQ(header(r, "Content-Type"), "application/json");
            // Requests with a body carry exactly two headers, Authorization and Content-Type.
            // Requests without one carry only Authorization.
            EXPECT_EQ(r.headers.size(), 2u);
        } else {
            EXPECT_FALSE(r.body);
            EXPECT_EQ(r.headers.size(), 1u);
        }
        if (expected[i].limited) {
            // Only abort has a time limit, 90000 ms. Every other request is sent with no timeout.
            EXPECT_EQ(r.timeout, std::chrono::milliseconds(90000));
        } else {
            EXPECT_FALSE(r.timeout);
        }
    }
}

// In dry run, each changing call returns status 200 with body "{}" and sends nothing. Only the two
// reads reach the service; abort is not sent either.
TEST_F(ApiTest, DryRunSendsOnlyTheReadsAndAnswersChangesWithAnEmptyObject) {
    cluster_grants();
    ApiInterface api = make_api();
    api.set_dryrun(true);
    const Value payload = {{"name", "act-1"}, {"input_parameters", Value::object()}};
    std::vector<http::Response> changes = {
        api.post_activity(payload),
        api.patch_activity("act-1", payload),
        api.post_activity_history_run("act-1", payload),
        api.post_resume("act-1", payload),
        api.post_restart("act-1", payload),
        api.request("delete", "/activities/act-1"),
    };
    api.abort_activity("act-1", payload);
    api.get_activities();
    api.get_activity_session("act-1", "s-9");

    for (const http::Response& answer : changes) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "{}");
    }
    ASSERT_EQ(m_service->requests.size(), 2u);
    EXPECT_EQ(m_service->requests[0].method, "GET");
    EXPECT_EQ(m_service->requests[0].url, "https://gw.example/apis/vorl/v1/activities");
    EXPECT_EQ(m_service->requests[1].url,
              "https://gw.example/apis/vorl/v1/activities/act-1/sessions/s-9");
}

// Two requests share one token, so the test expects one kube client, one secret read and one
// form-encoded client-credentials grant.
TEST_F(ApiTest, TokenIsFetchedOnceWithTheClientCredentialsGrant) {
    cluster_grants();
    ApiInterface api = make_api();
    api.get_activities();
    api.get_activity("a");
    EXPECT_EQ(m_kube_clients, 1);
    ASSERT_EQ(m_kube->requests.size(), 1u);
    EXPECT_EQ(m_kube->requests[0].url,
              "https://k8s/api/v1/namespaces/default/secrets/admin-client-auth");
    ASSERT_EQ(m_keycloak->requests.size(), 1u);
    const http::Request& grant = m_keycloak->requests[0];
    EXPECT_EQ(grant.method, "POST");
    EXPECT_EQ(grant.url, "https://gw.example/keycloak/realms/kumbra/protocol/openid-connect/token");
    EXPECT_EQ(grant.body,
              "grant_type=client_credentials&client_id=admin-client&client_secret=s3cr3t");
    EXPECT_EQ(header(grant, "Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ApiTest, SettingsChooseTheBaseUrlAndResource) {
    struct Case {
        const char* url_env;
        const char* resource_env;
        std::optional<std::string> url_arg;
        std::optional<std::string> resource_arg;
        const char* expected;
    };
    // The cases trace the rules in order: defaults give gateway/apis/vorl/v1; a resource variable
    // of "/x" replaces "/vorl/v1"; a URL variable replaces gateway/apis; variables win over
    // arguments, and an empty resource variable still counts, appending nothing; arguments apply
    // when the variables are unset.
    std::vector<Case> cases = {
        {nullptr, nullptr, std::nullopt, std::nullopt,
         "https://gw.example/apis/vorl/v1/activities"},
        {nullptr, "/x", std::nullopt, std::nullopt, "https://gw.example/apis/x/activities"},
        {"https://svc:8443/base", nullptr, std::nullopt, std::nullopt,
         "https://svc:8443/base/vorl/v1/activities"},
        {"https://svc", "", "https://arg", "/arg", "https://svc/activities"},
        {nullptr, nullptr, "https://arg", "/arg", "https://arg/arg/activities"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        c.url_env ? setenv("VORL_API_URL", c.url_env, 1) : unsetenv("VORL_API_URL");
        c.resource_env ? setenv("VORL_API_URL_RESOURCE", c.resource_env, 1)
                       : unsetenv("VORL_API_URL_RESOURCE");
        // Each new interface fetches its own token, so every iteration queues a fresh grant.
        cluster_grants();
        ApiInterface api = make_api(c.url_arg, c.resource_arg);
        api.get_activities();
        EXPECT_EQ(m_service->requests.back().url, c.expected);
    }
}

TEST_F(ApiTest, UnreadableSecretFailsAtTheGateway) {
    // A 404 for the secret must surface as AuthException before anything is sent to the service.
    m_kube->outcomes.push_back(FakeTransport::answer(404, R"({"message":"secrets not found"})"));
    ApiInterface api = make_api();
    try {
        api.get_activities();
        FAIL() << "no error";
    } catch (const AuthException& error) {
        EXPECT_STREQ(error.what(), "Unable to load secrets from Kubernetes");
    }
    EXPECT_TRUE(m_service->requests.empty());
    // activity_exists reports false on this failure instead of throwing.
    EXPECT_FALSE(api.activity_exists("a"));
}

TEST_F(ApiTest, ElsewhereRequestsGoWithoutTokenAndRetryIt) {
    // When the API URL points somewhere other than the gateway, requests go out without a token
    // whenever the secret can't be read. Each request tries again, which is why the test expects
    // two kube clients for two requests.
    setenv("VORL_API_URL", "https://127.0.0.1:9", 1);
    m_kube->outcomes.push_back(FakeTransport::answer(404, "{}"));
    m_kube->outcomes.push_back(FakeTransport::answer(404, "{}"));
    ApiInterface api = make_api();
    api.get_activities();
    api.get_activity("a");
    ASSERT_EQ(m_service->requests.size(), 2u);
    for (const http::Request& r : m_service->requests) {
        EXPECT_FALSE(header(r, "Authorization"));
    }
    EXPECT_EQ(m_kube_clients, 2);
    // Once the secret can be read, the token comes along.
    cluster_grants("late-token");
    api.get_activities();
    EXPECT_EQ(header(m_service->requests.back(), "Authorization"), "Bearer late-token");
}

TEST_F(ApiTest, BadSecretsAndKeycloakAnswersAreAuthExceptions) {
    const std::string load = "Unable to load secrets from Kubernetes";
    const std::string obtain = "Unable to obtain token from Keycloak";
    Value no_id = secret("id", "pw");
    no_id["data"].erase("client-id");
    Value bad_b64 = secret("id", "pw");
    bad_b64["data"]["client-secret"] = "not*base64";
    // These bytes base64-encode without trouble but decode to invalid UTF-8.
    Value bad_utf8 = secret("id", "\xff\xfe");
    struct Case {
        const char* name;
        FakeTransport::Outcome kube;
        std::optional<FakeTransport::Outcome> keycloak;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"missing client-id", FakeTransport::answer(200, no_id.dump()), {}, load});
    cases.push_back({"bad base64", FakeTransport::answer(200, bad_b64.dump()), {}, load});
    cases.push_back({"bad UTF-8", FakeTransport::answer(200, bad_utf8.dump()), {}, load});
    cases.push_back({"no data", FakeTransport::answer(200, R"({"kind":"Secret"})"), {}, load});
    cases.push_back(
        {"API down", FakeTransport::failure<http::ConnectionError>("refused"), {}, load});
    cases.push_back({"refused grant", FakeTransport::answer(200, secret("i", "p").dump()),
                     FakeTransport::answer(401, R"({"error":"unauthorized_client"})"), obtain});
    cases.push_back({"no access_token", FakeTransport::answer(200, secret("i", "p").dump()),
                     FakeTransport::answer(200, R"({"token_type":"Bearer"})"), obtain});
    cases.push_back({"not JSON", FakeTransport::answer(200, secret("i", "p").dump()),
                     FakeTransport::answer(200, "<html>"), obtain});
    cases.push_back({"Keycloak down", FakeTransport::answer(200, secret("i", "p").dump()),
                     FakeTransport::failure<http::ConnectionError>("refused"), obtain});
    // Each case builds a fresh Auth on the shared logs. Cases that fail before reaching Keycloak
    // queue no Keycloak outcome, so the queues stay aligned for the next case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_kube->outcomes.push_back(c.kube);
        if (c.keycloak) {
            m_keycloak->outcomes.push_back(*c.keycloak);
        }
        std::unique_ptr<Auth> auth = make_auth();
        try {
            auth->token();
            ADD_FAILURE() << "no error";
        } catch (const AuthException& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }

    // A kubeconfig that cannot be used is the same failure.
    Auth::Access broken;
    // A kube client factory that throws kube::ConfigError must come out of get_secrets as
    // AuthException.
    broken.make_kube_client = []() -> kube::Client { throw kube::ConfigError("no kubeconfig"); };
    broken.make_transport = [this] { return std::make_unique<FakeTransport>(m_keycloak); };
    Auth auth(broken);
    EXPECT_THROW(auth.get_secrets(), AuthException);
}

TEST_F(ApiTest, EmptyPayloadSendsNoBodyAndMethodsAreChecked) {
    cluster_grants();
    ApiInterface api = make_api();
    // The lower-case method is sent upper-case. An empty object or a null Value sends no body.
    api.request("post", "/x", Value::object());
    api.request("PATCH", "/y", Value());
    EXPECT_EQ(m_service->requests[0].method, "POST");
    EXPECT_FALSE(m_service->requests[0].body);
    EXPECT_FALSE(m_service->requests[1].body);
    // An unknown method name is rejected with std::invalid_argument.
    EXPECT_THROW(api.request("FETCH", "/x"), std::invalid_argument);
}

TEST_F(ApiTest, ErrorAnswersAndTransportFailuresPassToTheCaller) {
    cluster_grants();
    ApiInterface api = make_api();
    m_service->outcomes.push_back(FakeTransport::answer(404, R"({"detail":"Activity not found"})"));
    try {
        api.get_activity("gone");
        FAIL() << "no error";
    } catch (const http::HttpError& error) {
        EXPECT_EQ(error.status, 404);
        // The HttpError message joins the status, method and URL with the "detail" field taken
        // from the JSON answer.
        EXPECT_STREQ(error.what(),
                     "HTTP status 404 for GET https://gw.example/apis/vorl/v1/activities/gone: "
                     "Activity not found");
    }
    m_service->outcomes.push_back(FakeTransport::failure<http::ReadTimeout>("slow"));
    // Timeouts and connection errors reach the caller unchanged.
    EXPECT_THROW(api.abort_activity("a", Value::object()), http::ReadTimeout);
    m_service->outcomes.push_back(FakeTransport::failure<http::ConnectionError>("refused"));
    EXPECT_THROW(api.get_activities(), http::ConnectionError);
    m_service->outcomes.push_back(FakeTransport::answer(500, "boom"));
    // A 500 answer makes activity_exists false. Once that outcome is used up, the next call
    // answers true.
    EXPECT_FALSE(api.activity_exists("a"));
    EXPECT_TRUE(api.activity_exists("a"));
}

TEST_F(ApiTest, ListActivityReadsSortedNames) {
    cluster_grants();
    ApiInterface api = make_api();
    m_service->outcomes.push_back(FakeTransport::answer(
        200, R"([{"name":"b-2"},{"name":"a.1","x":1},{"name":"B"},{"name":"a"}])"));
    // Names are sorted bytewise and joined by newlines with no trailing newline. "B" (0x42) sorts
    // before "a", and "a" sorts before "a.1"; extra fields are ignored.
    EXPECT_EQ(list_activity(api), "B\na\na.1\nb-2");
    m_service->outcomes.push_back(FakeTransport::answer(200, "[]"));
    EXPECT_EQ(list_activity(api), "");

    struct Case {
        const char* body;
        const char* message;
    };
    // Malformed lists raise Error. When an entry lacks a name or its name is not a string, the
    // message quotes that entry as JSON.
    for (
        const Case& c : std::vector<Case>{
            {"oops",
             "The activity service answered the list of activities with something that "
             "is not JSON"},
            {R"({"name":"a"})", "The activity service's list of activities is not a list"},
            {R"([{"name":"a"},{"id":"b"}])",
             R"(The activity service's list of activities holds an entry without a name: {"id":"b"})"},
            {R"([{"name":3}])",
             R"(The activity service's list of activities holds an entry without a name: {"name":3})"},
        }) {
        m_service->outcomes.push_back(FakeTransport::answer(200, c.body));
        try {
            list_activity(api);
            ADD_FAILURE() << c.body;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A valid name is non-empty and uses only a-z, 0-9, '.' and '-', so "-" alone passes. Upper case,
// '_', spaces, newlines and multibyte letters such as "ä" all fail.
TEST(ActivityName, OnlyLowercaseDigitsPeriodsAndDashes) {
    for (const char* name : {"a1.b-2", "a", "0", "x.y.z", "-"}) {
        EXPECT_TRUE(valid_activity_name(name)) << name;
    }
    for (const char* name : {"A1", "a_1", "", "a\n", "a b", "ä"}) {
        EXPECT_FALSE(valid_activity_name(name)) << name;
    }
}

}  // namespace
}  // namespace vorl
