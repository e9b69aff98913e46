#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "support/errors.h"
#include "support/value.h"

// A client of the Kubernetes core API (v1), configured from the kubeconfig the
// way kubectl finds it without --kubeconfig. Failures of a request are the
// HTTP layer's errors: HttpError for an API error answer, ConnectionError,
// ReadTimeout and OtherError for the rest.
namespace vorl::kube {

// The kubeconfig cannot be used: missing, unreadable, not YAML, no current
// context, or a user whose credentials this client cannot present.
class ConfigError : public Error {
public:
    using Error::Error;
};

// Where and how to reach the API server, resolved from a kubeconfig.
struct ClusterAccess {
    std::string server;  // https://host:port, without a trailing slash
    std::string ca_pem;  // empty: the default trust store
    bool insecure_skip_tls_verify = false;
    std::string client_cert_pem;
    std::string client_key_pem;
    std::string token;  // bearer token; never shown anywhere
};

// The kubeconfig files kubectl would read: the entries of KUBECONFIG
// (colon-separated, empty entries skipped) when it is set and not empty, else
// ~/.kube/config.
std::vector<std::filesystem::path> kubeconfig_paths();

// Resolves the current context of the kubeconfig files, merged as kubectl
// merges them: the first file that sets a current context wins, and the first
// definition of a cluster, user or context name wins. Missing files of a list
// are skipped; no readable file at all is a ConfigError. Relative file paths
// in a kubeconfig are relative to that file's directory.
ClusterAccess load_cluster_access(const std::vector<std::filesystem::path>& paths);

// The same for the standard kubeconfig files.
ClusterAccess load_cluster_access();

// One parsed kubeconfig document and the directory its relative paths start from.
struct KubeconfigFile {
    Value document;
    std::filesystem::path directory;
};

ClusterAccess resolve_cluster_access(const std::vector<KubeconfigFile>& files);

struct LogOptions {
    std::string container;
    bool follow = false;
    bool timestamps = false;
    bool pretty = false;
    std::optional<long> since_seconds;
    std::optional<std::chrono::milliseconds> timeout;  // connect and idle limit
    std::optional<std::string> since_time;             // RFC 3339; the API counts it to the second
};

class Client {
public:
    // Time limit of reads and listings unless set_timeout says otherwise.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

    Client(ClusterAccess access, std::unique_ptr<http::Transport> transport);

    // A client with its own connection, from the standard kubeconfig.
    static Client from_kubeconfig();

    Value read_secret(const std::string& ns, const std::string& name);
    Value read_service(const std::string& ns, const std::string& name);
    // The PodList object; its `items` holds the pods.
    Value list_pods(const std::string& ns);
    // Only the names of the pods: the same request, read without building the
    // whole list (a follower asks this often, and hundreds of followers at once).
    std::vector<std::string> list_pod_names(const std::string& ns);

    // Streams a container's log line by line (see http::Transport::stream).
    http::StreamEnd stream_log(const std::string& ns, const std::string& pod,
                               const LogOptions& options, const http::LineHandler& on_line,
                               const http::CancelCheck& cancelled = {});

    // The requests of stream_log and list_pod_names, for a caller that sends
    // them itself (the stream loop of the pod log followers).
    http::Request log_request(const std::string& ns, const std::string& pod,
                              const LogOptions& options) const;
    http::Request pods_request(const std::string& ns) const;

    const ClusterAccess& access() const { return m_access; }

    // Time limit of the reads and listings (not of log streams, which carry
    // their own). An API that accepts the connection but never answers must
    // not hang the program, so there is a limit unless one is set.
    void set_timeout(std::optional<std::chrono::milliseconds> timeout) { m_timeout = timeout; }

private:
    http::Request make_request(const std::string& path) const;
    Value get_json(const std::string& path);
    std::string get_text(const std::string& path);

    ClusterAccess m_access;
    std::unique_ptr<http::Transport> m_transport;
    std::optional<std::chrono::milliseconds> m_timeout{DEFAULT_TIMEOUT};
};

// The pod names of a PodList answer (`items[*].metadata.name`), read without
// building the list. Throws OtherError naming `path` when the text is not a
// list object.
std::vector<std::string> parse_pod_names(std::string_view text, const std::string& path);

using http::url_escape;

}  // namespace vorl::kube
