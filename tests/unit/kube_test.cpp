/*
 * Checks how a kubeconfig document is turned into ClusterAccess. This covers base64 decoding, the
 * file paths taken from HOME and KUBECONFIG, merging a list of files and the exact wording of
 * configuration errors. Client tests send requests through a FakeTransport whose Log the fixture
 * keeps. The transport records each request and answers from outcomes that a test queues before
 * the call. A final test drives the client with a curl transport against a local HTTPS server, so
 * real TLS checks take part.
 */
#include "net/kube.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fake_transport.h"
#include "https_test_server.h"
#include "support/base64.h"

namespace vorl::kube {
namespace {

namespace fs = std::filesystem;
using testing::FakeTransport;

// base64 of "PEM-TEXT" and friends, as kubeconfigs carry them.
constexpr const char* CA_B64 = "Q0EtUEVN";        // CA-PEM
// The resolution tests compare the decoded PEM fields against the texts these encode, so changing
// one means changing those expectations.
constexpr const char* CERT_B64 = "Q0VSVC1QRU0=";  // CERT-PEM
constexpr const char* KEY_B64 = "S0VZLVBFTQ==";   // KEY-PEM

// Builds one context, admin@c, which joins cluster c and user admin. Tests pass only the user
// fields. An empty cluster gets the default server and inline CA. A non-empty one replaces the
// default entirely, which is why such tests give their own server.
Value kubeconfig(Value user, Value cluster = Value::object()) {
    if (cluster.empty()) {
        cluster = {{"server", "https://api.example:6443/"}, {"certificate-authority-data", CA_B64}};
    }
    return Value{
        {"apiVersion", "v1"},
        {"kind", "Config"},
        {"current-context", "admin@c"},
        {"contexts", {{{"name", "admin@c"}, {"context", {{"cluster", "c"}, {"user", "admin"}}}}}},
        {"clusters", {{{"name", "c"}, {"cluster", cluster}}}},
        {"users", {{{"name", "admin"}, {"user", user}}}}};
}

// The default directory does not exist, so a relative file name in the document cannot be read
// unless a test passes a real directory.
ClusterAccess resolve(const Value& doc, const fs::path& dir = "/nonexistent") {
    return resolve_cluster_access({KubeconfigFile{doc, dir}});
}

class TempDir {
public:
    // mkdtemp fills in the XXXXXX of the writable array in place. The directory is removed
    // recursively in the destructor.
    TempDir() {
        char pattern[] = "/tmp/vorl-kube-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }
    // The ofstream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is returned. An existing file is overwritten.
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(m_path / name) << text;
        return m_path / name;
    }

private:
    fs::path m_path;
};

// Decoding works with or without the trailing padding. An empty input gives an empty result. A
// space, a lone character, extra padding and padding in the middle each give nullopt.
TEST(Base64, DecodesAndRefusesBadInput) {
    EXPECT_EQ(base64::decode("aGVsbG8="), "hello");
    EXPECT_EQ(base64::decode("aGVsbG8"), "hello");
    EXPECT_EQ(base64::decode(""), "");
    EXPECT_EQ(base64::decode("YQ=="), "a");
    EXPECT_EQ(base64::decode("aGVs bG8="), std::nullopt);
    EXPECT_EQ(base64::decode("a"), std::nullopt);
    EXPECT_EQ(base64::decode("aGVsbG8=="), std::nullopt);
    EXPECT_EQ(base64::decode("aG=sbG8="), std::nullopt);
}

TEST(Kubeconfig, ResolvesInlineCredentialsOfTheCurrentContext) {
    ClusterAccess access =
        resolve(kubeconfig({{"client-certificate-data", CERT_B64}, {"client-key-data", KEY_B64}}));
    // The trailing slash of the configured server URL is removed.
    EXPECT_EQ(access.server, "https://api.example:6443");
    EXPECT_EQ(access.ca_pem, "CA-PEM");
    EXPECT_EQ(access.client_cert_pem, "CERT-PEM");
    EXPECT_EQ(access.client_key_pem, "KEY-PEM");
    EXPECT_EQ(access.token, "");
    EXPECT_FALSE(access.insecure_skip_tls_verify);
}

TEST(Kubeconfig, ReadsFilesRelativeToTheKubeconfigAndTokens) {
    TempDir dir;
    dir.write("ca.crt", "CA-FILE");
    // The trailing newline of the token file must not end up in the token.
    dir.write("token", "file-token\n");
    ClusterAccess access =
        resolve(kubeconfig({{"tokenFile", "token"}},
                           {{"server", "https://s"}, {"certificate-authority", "ca.crt"}}),
                dir.path());
    // The relative names ca.crt and token are read from the given directory.
    EXPECT_EQ(access.ca_pem, "CA-FILE");
    EXPECT_EQ(access.token, "file-token");
    // An inline token wins over the file; inline data wins over a file name.
    access = resolve(kubeconfig({{"token", "inline"}, {"tokenFile", "token"}},
                                {{"server", "https://s"},
                                 {"certificate-authority", "missing.crt"},
                                 {"certificate-authority-data", CA_B64}}),
                     dir.path());
    EXPECT_EQ(access.token, "inline");
    EXPECT_EQ(access.ca_pem, "CA-PEM");
    // With insecure-skip-tls-verify set and no CA given, ca_pem stays empty.
    access = resolve(kubeconfig({{"token", "t"}},
                                {{"server", "https://s"}, {"insecure-skip-tls-verify", true}}));
    EXPECT_TRUE(access.insecure_skip_tls_verify);
    EXPECT_EQ(access.ca_pem, "");
}

TEST(Kubeconfig, UnusableConfigurationsAreClearErrors) {
    struct Case {
        const char* name;
        Value doc;
        const char* message;
    };
    // Each broken document is derived from a valid one, so every case carries exactly one fault.
    Value no_context = kubeconfig({{"token", "t"}});
    no_context.erase("current-context");
    Value unknown_context = kubeconfig({{"token", "t"}});
    unknown_context["current-context"] = "other";
    Value unknown_user = kubeconfig({{"token", "t"}});
    unknown_user["contexts"][0]["context"]["user"] = "nobody";
    // A document that is not a mapping reports the same error as one with no current context.
    std::vector<Case> cases = {
        {"no current context", no_context, "The kubeconfig sets no current context"},
        {"unknown context", unknown_context, "The kubeconfig has no context named other"},
        {"unknown user", unknown_user,
         "The kubeconfig's context admin@c names no known user (nobody)"},
        {"exec plugin", kubeconfig({{"exec", {{"command", "get-token"}, {"apiVersion", "x"}}}}),
         "The kubeconfig's user admin gets its credentials from a plugin, which vorl cannot "
         "run; use a kubeconfig with a client certificate or a token"},
        {"no credentials", kubeconfig(Value::object()),
         "The kubeconfig's user admin has no client certificate and no token"},
        {"certificate without key", kubeconfig({{"client-certificate-data", CERT_B64}}),
         "The kubeconfig's user admin needs both a client certificate and a client key"},
        {"bad base64",
         kubeconfig({{"client-certificate-data", "%%"}, {"client-key-data", KEY_B64}}),
         "The kubeconfig's user admin client-certificate-data is not valid base64"},
        {"missing file",
         kubeconfig({{"client-certificate", "/no/such.crt"}, {"client-key-data", KEY_B64}}),
         "Cannot read client-certificate of the kubeconfig's user admin: /no/such.crt"},
        {"no server", kubeconfig({{"token", "t"}}, {{"insecure-skip-tls-verify", true}}),
         "The kubeconfig's cluster c has no server"},
        {"not a mapping", Value::array({1, 2}), "The kubeconfig sets no current context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            resolve(c.doc);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& error) {
            // Messages are compared in full, so any rewording must change these cases.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// This test changes the process environment, so it restores HOME and unsets KUBECONFIG when it
// ends. An empty KUBECONFIG falls back to the HOME path, and the empty entry between "::" is
// skipped.
TEST(Kubeconfig, FindsFilesLikeKubectl) {
    const char* home = std::getenv("HOME");
    std::string saved_home = home != nullptr ? home : "";
    setenv("HOME", "/home/someone", 1);
    unsetenv("KUBECONFIG");
    EXPECT_EQ(kubeconfig_paths(), std::vector<fs::path>{"/home/someone/.kube/config"});
    setenv("KUBECONFIG", "", 1);
    EXPECT_EQ(kubeconfig_paths(), std::vector<fs::path>{"/home/someone/.kube/config"});
    setenv("KUBECONFIG", "/a/one::/b/two", 1);
    EXPECT_EQ(kubeconfig_paths(), (std::vector<fs::path>{"/a/one", "/b/two"}));
    unsetenv("KUBECONFIG");
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(Kubeconfig, MergesAListOfFilesFirstDefinitionWinning) {
    TempDir dir;
    // The first file only names the context; the second defines everything,
    // and a third file redefining the user is ignored.
    Value first = {{"current-context", "admin@c"}};
    Value second = kubeconfig({{"token", "from-second"}});
    second.erase("current-context");
    Value third = kubeconfig({{"token", "from-third"}});
    fs::path a = dir.write("a", first.dump());
    fs::path b = dir.write("b", second.dump());
    fs::path c = dir.write("c", third.dump());
    // a sets the current context, missing is skipped, and b supplies the cluster and user. c's
    // user comes later, so its token is ignored.
    ClusterAccess access = load_cluster_access({a, dir.path() / "missing", b, c});
    EXPECT_EQ(access.token, "from-second");
    EXPECT_EQ(access.server, "https://api.example:6443");

    // A list whose files are all missing is an error, not an empty configuration.
    EXPECT_THROW(load_cluster_access({dir.path() / "missing"}), ConfigError);
    fs::path bad = dir.write("bad", "{ not yaml: [");
    try {
        load_cluster_access({bad});
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find("is not valid YAML"), std::string::npos);
    }
}

TEST(Kubeconfig, ReadsTheYamlKubectlWrites) {
    TempDir dir;
    // This is block-style YAML with an empty flow mapping, the shape the tests expect from such a
    // tool, unlike the JSON dumps used above.
    fs::path path = dir.write("config", R"(apiVersion: v1
kind: Config
preferences: {}
clusters:
- cluster:
    certificate-authority-data: Q0EtUEVN
    server: https://10.0.0.1:6443
  name: kubernetes
contexts:
- context:
    cluster: kubernetes
    user: kubernetes-admin
  name: kubernetes-admin@kubernetes
current-context: kubernetes-admin@kubernetes
users:
- name: kubernetes-admin
  user:
    client-certificate-data: Q0VSVC1QRU0=
    client-key-data: S0VZLVBFTQ==
)");
    // With no argument, load_cluster_access takes its paths from KUBECONFIG.
    setenv("KUBECONFIG", path.c_str(), 1);
    ClusterAccess access = load_cluster_access();
    unsetenv("KUBECONFIG");
    EXPECT_EQ(access.server, "https://10.0.0.1:6443");
    EXPECT_EQ(access.ca_pem, "CA-PEM");
    EXPECT_EQ(access.client_cert_pem, "CERT-PEM");
    EXPECT_EQ(access.client_key_pem, "KEY-PEM");
}

class KubeClientTest : public ::testing::Test {
protected:
    // The access fields go in this order: server, CA, skip-verify flag, client certificate, client
    // key, token. The default client authenticates by certificate and has no token.
    Client client(ClusterAccess access = {"https://k8s:6443", "CA", false, "CERT", "KEY", ""}) {
        return Client(std::move(access), std::make_unique<FakeTransport>(m_log));
    }
    // Shared with each FakeTransport the fixture creates, so tests can queue answers and inspect
    // the requests that were sent.
    std::shared_ptr<FakeTransport::Log> m_log = std::make_shared<FakeTransport::Log>();
};

TEST_F(KubeClientTest, BuildsThePathsOfEveryOperation) {
    Client k = client();
    k.read_secret("default", "admin-client-auth");
    k.read_service("dumo", "elasticsearch");
    k.list_pods("argo");
    // container main, the three flags true, sinceSeconds 7 and a 30 second timeout. In the URL
    // below the query parameters appear in alphabetical order.
    LogOptions options{"main", true, true, true, 7, std::chrono::seconds(30)};
    // stream_log needs a queued line outcome to read from.
    m_log->outcomes.push_back(FakeTransport::lines({"a"}));
    k.stream_log("argo", "pod-1", options, [](std::string_view) { return true; });
    LogOptions plain{"init", true, true, true, std::nullopt, std::nullopt};
    m_log->outcomes.push_back(FakeTransport::lines({}));
    k.stream_log("argo", "pod-1", plain, [](std::string_view) { return true; });

    std::vector<std::string> urls;
    for (const http::Request& r : m_log->requests) {
        urls.push_back(r.method + " " + r.url);
        EXPECT_EQ(r.tls.ca_pem, "CA");
        EXPECT_EQ(r.tls.client_cert_pem, "CERT");
        EXPECT_EQ(r.tls.client_key_pem, "KEY");
        // With certificate credentials, no request carries a body or an Authorization header.
        EXPECT_FALSE(r.body);
        for (const auto& header : r.headers) {
            EXPECT_NE(header.first, "Authorization");
        }
    }
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "GET https://k8s:6443/api/v1/namespaces/default/secrets/admin-client-auth",
                        "GET https://k8s:6443/api/v1/namespaces/dumo/services/elasticsearch",
                        "GET https://k8s:6443/api/v1/namespaces/argo/pods",
                        "GET https://k8s:6443/api/v1/namespaces/argo/pods/pod-1/log?container=main"
                        "&follow=true&pretty=true&sinceSeconds=7&timestamps=true",
                        "GET https://k8s:6443/api/v1/namespaces/argo/pods/pod-1/log?container=init"
                        "&follow=true&pretty=true&timestamps=true",
                    }));
    // The 30 second log timeout travels as 30000ms. The stream without a timeout gets none at all.
    EXPECT_EQ(m_log->requests[3].timeout, std::chrono::milliseconds(30000));
    EXPECT_FALSE(m_log->requests[4].timeout);
    // Reads carry a limit unless told otherwise: a silent API must not hang them.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m_log->requests[i].timeout, Client::DEFAULT_TIMEOUT) << i;
    }
    EXPECT_EQ(Client::DEFAULT_TIMEOUT, std::chrono::seconds(30));
    // The new timeout applies to requests made after this call.
    k.set_timeout(std::chrono::seconds(5));
    k.list_pods("argo");
    EXPECT_EQ(m_log->requests.back().timeout, std::chrono::seconds(5));
}

TEST_F(KubeClientTest, SendsTheTokenAndChecksAnswers) {
    Client k = client({"https://k8s", "", false, "", "", "sekrit"});
    k.list_pods("argo");
    ASSERT_EQ(m_log->requests.size(), 1u);
    bool found = false;
    for (const auto& [name, value] : m_log->requests[0].headers) {
        // A token client must send it as a Bearer Authorization header.
        found = found || (name == "Authorization" && value == "Bearer sekrit");
    }
    EXPECT_TRUE(found);

    // A 403 with a Status body becomes an HttpError carrying the status and the server's message.
    // The test also checks that what() leaves out the token.
    m_log->outcomes.push_back(
        FakeTransport::answer(403, R"({"kind":"Status","message":"forbidden here"})"));
    try {
        k.read_secret("default", "x");
        ADD_FAILURE() << "no error";
    } catch (const http::HttpError& error) {
        EXPECT_EQ(error.status, 403);
        EXPECT_EQ(error.server_message, "forbidden here");
        EXPECT_EQ(std::string(error.what()).find("sekrit"), std::string::npos);
    }
    // A 200 answer that is not JSON, or JSON that is not an object, is an OtherError.
    m_log->outcomes.push_back(FakeTransport::answer(200, "<html>"));
    EXPECT_THROW(k.list_pods("argo"), http::OtherError);
    m_log->outcomes.push_back(FakeTransport::answer(200, "[1]"));
    EXPECT_THROW(k.list_pods("argo"), http::OtherError);
}

TEST_F(KubeClientTest, ListsPodNamesWithoutTheRest) {
    Client k = client();
    // Only items[].metadata.name is taken. The list's own metadata name and the other pod fields
    // are ignored.
    m_log->outcomes.push_back(FakeTransport::answer(200, R"({
        "kind": "PodList", "metadata": {"name": "not-a-pod", "resourceVersion": "1"},
        "items": [
            {"metadata": {"name": "pod-a", "labels": {"name": "label"}},
             "spec": {"containers": [{"name": "main"}]}},
            {"metadata": {"namespace": "argo", "name": "pod-b"}, "status": {"phase": "Running"}}
        ]})"));
    EXPECT_EQ(k.list_pod_names("argo"), (std::vector<std::string>{"pod-a", "pod-b"}));
    EXPECT_EQ(m_log->requests.back().url, "https://k8s:6443/api/v1/namespaces/argo/pods");
    m_log->outcomes.push_back(FakeTransport::answer(200, R"({"items": []})"));
    EXPECT_TRUE(k.list_pod_names("argo").empty());
    // Items that are not a list, truncated JSON and non-JSON text all raise OtherError.
    for (const char* bad : {"[1]", "{\"items\": {\"a\": 1}}", "{\"items\": [", "nonsense"}) {
        m_log->outcomes.push_back(FakeTransport::answer(200, bad));
        EXPECT_THROW(k.list_pod_names("argo"), http::OtherError) << bad;
    }
}

TEST(KubeClientTls, PresentsKubeconfigCredentialsToARealServer) {
    // The test server supplies its own CA, client certificate and key, and answers with the client
    // name it saw and the requested path.
    testing::HttpsTestServer server;
    ClusterAccess access;
    access.server = server.url("");
    access.ca_pem = server.pem("ca.crt");
    access.client_cert_pem = server.pem("client.crt");
    access.client_key_pem = server.pem("client.key");
    Client k(access, http::make_curl_transport());
    Value answer = k.read_secret("default", "admin-client-auth");
    EXPECT_EQ(answer["client"], "vorl-test-client");
    EXPECT_EQ(answer["path"], "/api/v1/namespaces/default/secrets/admin-client-auth");

    std::vector<std::string> lines;
    k.stream_log("argo", "p", LogOptions{"main", true, true, true, 1, std::chrono::seconds(10)},
                 [&](std::string_view line) {
                     lines.emplace_back(line);
                     return true;
                 });
    // The first line the server streams back is the path it was asked for, query included.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "/api/v1/namespaces/argo/pods/p/log?container=main&follow=true&pretty="
                         "true&sinceSeconds=1&timestamps=true",
                         "second line"}));

    // A CA that did not sign the server's certificate is refused.
    access.ca_pem = server.pem("other-ca.crt");
    // Signed by a different CA, the server's certificate must fail verification, which surfaces as
    // a ConnectionError.
    Client wrong(access, http::make_curl_transport());
    EXPECT_THROW(wrong.list_pods("argo"), http::ConnectionError);
}

}  // namespace
}  // namespace vorl::kube
