/*
 * Reads kubeconfig files and turns their current context into a ClusterAccess (server URL, CA,
 * client certificate and key, token), then sends authenticated requests to the Kubernetes API
 * through an http::Transport. kubeconfig_paths picks the files from KUBECONFIG or the home
 * directory, load_cluster_access parses each as YAML, and resolve_cluster_access follows
 * current-context to one context, cluster and user, where the first file that defines a name wins.
 * Client copies that access into every request through make_request. get_text and get_json fetch
 * whole answers, parse_pod_names gathers pod names while parsing, and stream_log hands log lines
 * to a handler. Kubeconfig problems raise ConfigError, and API answers that are not JSON objects
 * raise http::OtherError.
 */
#include "net/kube.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdlib>

#include "support/base64.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace vorl::kube {

namespace fs = std::filesystem;

namespace {

// The text of a mapping's string member, or empty.
std::string text_of(const Value& map, const char* key) {
    // A non-object map, a missing key and a non-string value all give the empty string, so callers
    // treat empty as "not set".
    if (!map.is_object()) {
        return {};
    }
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

// Only a real boolean true counts; a string such as "true" gives false.
bool flag_of(const Value& map, const char* key) {
    if (!map.is_object()) {
        return false;
    }
    auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// The named entry of a kubeconfig list (`clusters`, `users`, `contexts`) in the
// first file that defines it, with the directory of that file.
const Value* find_named(const std::vector<KubeconfigFile>& files, const char* list,
                        const char* member, const std::string& name, const fs::path** directory) {
    // Files are searched in the order given. An entry whose name matches but whose inner member is
    // missing or not a mapping is skipped, and the search goes on through later entries and later
    // files.
    for (const KubeconfigFile& file : files) {
        if (!file.document.is_object()) {
            continue;
        }
        auto entries = file.document.find(list);
        if (entries == file.document.end() || !entries->is_array()) {
            continue;
        }
        for (const Value& entry : *entries) {
            if (entry.is_object() && text_of(entry, "name") == name) {
                auto inner = entry.find(member);
                if (inner == entry.end() || !inner->is_object()) {
                    continue;
                }
                *directory = &file.directory;
                // The result and *directory point into `files`, so they stay valid only while that
                // vector lives; *directory is set only on a match.
                return &*inner;
            }
        }
    }
    return nullptr;
}

// A PEM (or token) given inline as base64 `<key>-data`, or as a file `<key>`;
// the inline form wins, as with kubectl.
std::string pem_of(const Value& map, const std::string& key, const fs::path& directory,
                   const std::string& what) {
    // For key "certificate-authority" this reads "certificate-authority-data". Non-empty inline
    // data must decode, or the whole load fails.
    std::string data = text_of(map, (key + "-data").c_str());
    if (!data.empty()) {
        std::optional<std::string> decoded = base64::decode(data);
        if (!decoded) {
            throw ConfigError(
                fmt::format("The kubeconfig's {} {}-data is not valid base64", what, key));
        }
        return *decoded;
    }
    std::string file = text_of(map, key.c_str());
    if (file.empty()) {
        return {};
    }
    // Relative file names resolve against the directory of the kubeconfig that defined the entry,
    // so "ca.crt" in /home/u/.kube/config becomes /home/u/.kube/ca.crt.
    fs::path path = fs::path(file).is_absolute() ? fs::path(file) : directory / file;
    std::optional<std::string> text = read_file(path);
    if (!text) {
        throw ConfigError(
            fmt::format("Cannot read {} of the kubeconfig's {}: {}", key, what, path.string()));
    }
    return *text;
}

}  // namespace

// KUBECONFIG is split at colons and empty entries are dropped, so "a::b:" gives a and b. A value
// made only of colons falls back to $HOME/.kube/config, and with HOME unset that path becomes the
// relative ".kube/config".
std::vector<fs::path> kubeconfig_paths() {
    std::vector<fs::path> paths;
    const char* list = std::getenv("KUBECONFIG");
    if (list != nullptr && *list != '\0') {
        std::string_view rest(list);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) {
                paths.emplace_back(entry);
            }
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
        if (!paths.empty()) {
            return paths;
        }
    }
    const char* home = std::getenv("HOME");
    paths.push_back(fs::path(home != nullptr ? home : "") / ".kube" / "config");
    return paths;
}

ClusterAccess resolve_cluster_access(const std::vector<KubeconfigFile>& files) {
    std::string current;
    // current-context comes from the first file that sets it to a non-empty value, even when later
    // files set another.
    for (const KubeconfigFile& file : files) {
        current = text_of(file.document, "current-context");
        if (!current.empty()) {
            break;
        }
    }
    if (current.empty()) {
        throw ConfigError("The kubeconfig sets no current context");
    }
    const fs::path* context_dir = nullptr;
    const Value* context = find_named(files, "contexts", "context", current, &context_dir);
    if (context == nullptr) {
        throw ConfigError(fmt::format("The kubeconfig has no context named {}", current));
    }
    std::string cluster_name = text_of(*context, "cluster");
    std::string user_name = text_of(*context, "user");

    const fs::path* cluster_dir = nullptr;
    const Value* cluster = find_named(files, "clusters", "cluster", cluster_name, &cluster_dir);
    if (cluster == nullptr) {
        throw ConfigError(fmt::format("The kubeconfig's context {} names no known cluster ({})",
                                      current, cluster_name));
    }
    ClusterAccess access;
    access.server = text_of(*cluster, "server");
    while (!access.server.empty() && access.server.back() == '/') {
        access.server.pop_back();
    }
    if (access.server.empty()) {
        throw ConfigError(fmt::format("The kubeconfig's cluster {} has no server", cluster_name));
    }
    std::string cluster_what = fmt::format("cluster {}", cluster_name);
    access.ca_pem = pem_of(*cluster, "certificate-authority", *cluster_dir, cluster_what);
    // The skip flag is read apart from the CA, so both can be set; TlsOptions carries both to the
    // transport.
    access.insecure_skip_tls_verify = flag_of(*cluster, "insecure-skip-tls-verify");

    const fs::path* user_dir = nullptr;
    const Value* user = find_named(files, "users", "user", user_name, &user_dir);
    if (user == nullptr) {
        throw ConfigError(fmt::format("The kubeconfig's context {} names no known user ({})",
                                      current, user_name));
    }
    // Plugin-based users are rejected before any credential file is read.
    if (user->contains("exec") || user->contains("auth-provider")) {
        throw ConfigError(fmt::format(
            "The kubeconfig's user {} gets its credentials from a plugin, which vorl cannot run; "
            "use a kubeconfig with a client certificate or a token",
            user_name));
    }
    std::string user_what = fmt::format("user {}", user_name);
    access.client_cert_pem = pem_of(*user, "client-certificate", *user_dir, user_what);
    access.client_key_pem = pem_of(*user, "client-key", *user_dir, user_what);
    // An inline token wins over tokenFile, which is read only when no token is given.
    access.token = text_of(*user, "token");
    if (access.token.empty()) {
        std::string token_file = text_of(*user, "tokenFile");
        if (!token_file.empty()) {
            fs::path path =
                fs::path(token_file).is_absolute() ? fs::path(token_file) : *user_dir / token_file;
            std::optional<std::string> token = read_file(path);
            if (!token) {
                throw ConfigError(fmt::format("Cannot read tokenFile of the kubeconfig's {}: {}",
                                              user_what, path.string()));
            }
            // Trailing whitespace, such as the line feed at the end of a token file, is trimmed so
            // it does not end up in the Authorization header.
            while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) {
                token->pop_back();
            }
            access.token = *token;
        }
    }
    // The certificate and key must both be present or both be absent.
    if (access.client_cert_pem.empty() != access.client_key_pem.empty()) {
        throw ConfigError(fmt::format(
            "The kubeconfig's {} needs both a client certificate and a client key", user_what));
    }
    // At least one credential is required; with both, make_request sends the token as a bearer
    // header as well as the client certificate.
    if (access.client_cert_pem.empty() && access.token.empty()) {
        throw ConfigError(
            fmt::format("The kubeconfig's {} has no client certificate and no token", user_what));
    }
    return access;
}

ClusterAccess load_cluster_access(const std::vector<fs::path>& paths) {
    std::vector<KubeconfigFile> files;
    std::string names;
    for (const fs::path& path : paths) {
        // Every path goes into the error text, skipped ones included.
        names += (names.empty() ? "" : ":") + path.string();
        std::error_code error;
        // Only in a list of several paths is a missing file skipped; a single missing path falls
        // through to read_file and fails with "Cannot read". An exists check that errors counts as
        // missing.
        if (!fs::exists(path, error) && paths.size() > 1) {
            continue;  // kubectl skips missing entries of a list
        }
        std::optional<std::string> text = read_file(path);
        if (!text) {
            throw ConfigError(fmt::format("Cannot read the kubeconfig {}", path.string()));
        }
        try {
            // The file's directory is kept for resolving relative certificate, key and token
            // paths.
            files.push_back({yaml::load(*text), path.parent_path()});
        } catch (const std::exception& parse_error) {
            throw ConfigError(fmt::format("The kubeconfig {} is not valid YAML: {}", path.string(),
                                          parse_error.what()));
        }
    }
    // This is reached only when every entry of a multi-path list was missing.
    if (files.empty()) {
        throw ConfigError(fmt::format("No kubeconfig found (looked for {})", names));
    }
    return resolve_cluster_access(files);
}

ClusterAccess load_cluster_access() {
    return load_cluster_access(kubeconfig_paths());
}

Client::Client(ClusterAccess access, std::unique_ptr<http::Transport> transport)
    : m_access(std::move(access)), m_transport(std::move(transport)) {}

// Uses the default kubeconfig paths and a libcurl transport with its own connection.
Client Client::from_kubeconfig() {
    return Client(load_cluster_access(), http::make_curl_transport());
}

// The Accept header is always the first header; log_request relies on that when it replaces it.
// Authorization is added only for a non-empty token.
http::Request Client::make_request(const std::string& path) const {
    http::Request request;
    request.url = m_access.server + path;
    request.headers.emplace_back("Accept", "application/json");
    if (!m_access.token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + m_access.token);
    }
    request.tls.ca_pem = m_access.ca_pem;
    request.tls.insecure_skip_verify = m_access.insecure_skip_tls_verify;
    request.tls.client_cert_pem = m_access.client_cert_pem;
    request.tls.client_key_pem = m_access.client_key_pem;
    return request;
}

// raise_for_status throws HttpError for a status of 400 or above, so only successful bodies are
// returned.
std::string Client::get_text(const std::string& path) {
    http::Request request = make_request(path);
    request.timeout = m_timeout;
    http::Response response = m_transport->send(request);
    http::raise_for_status(request, response);
    return std::move(response.body);
}

Value Client::get_json(const std::string& path) {
    // Parsing without exceptions turns invalid JSON into a discarded value. Arrays and scalars are
    // rejected too, with the same OtherError.
    Value answer = Value::parse(get_text(path), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw http::OtherError(
            fmt::format("The Kubernetes API answered GET {} with something that is not a JSON "
                        "object",
                        path));
    }
    return answer;
}

// Namespace and name are percent-escaped, so a "/" in either becomes %2F instead of adding a path
// segment.
Value Client::read_secret(const std::string& ns, const std::string& name) {
    return get_json(
        fmt::format("/api/v1/namespaces/{}/secrets/{}", url_escape(ns), url_escape(name)));
}

Value Client::read_service(const std::string& ns, const std::string& name) {
    return get_json(
        fmt::format("/api/v1/namespaces/{}/services/{}", url_escape(ns), url_escape(name)));
}

Value Client::list_pods(const std::string& ns) {
    return get_json(fmt::format("/api/v1/namespaces/{}/pods", url_escape(ns)));
}

namespace {

// Collects items[*].metadata.name of a list object while parsing it.
class PodNameCollector : public nlohmann::json_sax<Value> {
public:
    // After a successful parse, holds each string found at items[i].metadata.name, in document
    // order.
    std::vector<std::string> names;
    // True only when the root is an object whose "items" member, if present, is not an object. A
    // missing "items" leaves it true with no names.
    bool is_list = false;

    // Scalars are ignored; returning true lets parsing go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // For {"items":[{"metadata":{"name":"p"}}]} the path at "p" is ["", "items", "[]", "metadata"]
    // and m_key is "name", so "p" is collected.
    bool string(string_t& value) override {
        // items / element / metadata, and the key "name" in it.
        if (m_path.size() == 4 && m_key == "name" && m_path[1] == "items" &&
            m_path[3] == "metadata") {
            names.push_back(value);
        }
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        m_key = key;
        return true;
    }
    // Returning false makes sax_parse return false, which parse_pod_names turns into OtherError.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool open(bool array) {
        if (m_path.empty()) {
            // The root gets an empty path entry, so "items" sits at index 1.
            is_list = !array;
            m_path.emplace_back();
        } else {
            // Containers inside an array get "[]" in place of m_key, which still holds the last
            // key seen outside the array.
            m_path.push_back(m_in_array.back() ? std::string("[]") : m_key);
        }
        if (m_path.size() == 2 && m_path[1] == "items" && !array) {
            is_list = false;  // items must be a list
        }
        m_in_array.push_back(array);
        return true;
    }
    // Both stacks are popped together, so they always have the same depth.
    bool close() {
        m_path.pop_back();
        m_in_array.pop_back();
        return true;
    }

    std::vector<std::string> m_path;  // the key (or "[]") of each open container
    std::vector<bool> m_in_array;
    std::string m_key;
};

}  // namespace

// Names are gathered while parsing, without building a Value of the whole list; `path` is used
// only for the error text.
std::vector<std::string> parse_pod_names(std::string_view text, const std::string& path) {
    PodNameCollector collector;
    if (!Value::sax_parse(text, &collector) || !collector.is_list) {
        throw http::OtherError(fmt::format(
            "The Kubernetes API answered GET {} with something that is not a JSON object", path));
    }
    return std::move(collector.names);
}

// Builds the same pods request as list_pods, with the client's timeout, for callers that send it
// themselves.
http::Request Client::pods_request(const std::string& ns) const {
    http::Request request = make_request(fmt::format("/api/v1/namespaces/{}/pods", url_escape(ns)));
    request.timeout = m_timeout;
    return request;
}

std::vector<std::string> Client::list_pod_names(const std::string& ns) {
    std::string path = fmt::format("/api/v1/namespaces/{}/pods", url_escape(ns));
    return parse_pod_names(get_text(path), path);
}

// Query parameters appear in a fixed order and only when set: container "app", follow and
// sinceSeconds 60 give "?container=app&follow=true&sinceSeconds=60". sinceTime is escaped because
// a time stamp contains colons.
http::Request Client::log_request(const std::string& ns, const std::string& pod,
                                  const LogOptions& options) const {
    std::string path =
        fmt::format("/api/v1/namespaces/{}/pods/{}/log", url_escape(ns), url_escape(pod));
    std::vector<std::string> query;
    if (!options.container.empty()) {
        query.push_back("container=" + url_escape(options.container));
    }
    if (options.follow) {
        query.emplace_back("follow=true");
    }
    if (options.pretty) {
        query.emplace_back("pretty=true");
    }
    if (options.since_seconds) {
        query.push_back(fmt::format("sinceSeconds={}", *options.since_seconds));
    }
    if (options.since_time) {
        query.push_back("sinceTime=" + url_escape(*options.since_time));
    }
    if (options.timestamps) {
        query.emplace_back("timestamps=true");
    }
    if (!query.empty()) {
        path += "?" + fmt::format("{}", fmt::join(query, "&"));
    }
    http::Request request = make_request(path);
    // The log endpoint answers with plain text, not JSON, so the Accept header from make_request
    // is replaced.
    request.headers.front().second = "*/*";
    // The timeout comes from the log options, not from the client; for a stream it bounds each
    // wait for more data.
    request.timeout = options.timeout;
    return request;
}

// The result tells whether the server ended the log, the handler stopped it or the cancel check
// did; a status of 400 or above raises HttpError from the transport.
http::StreamEnd Client::stream_log(const std::string& ns, const std::string& pod,
                                   const LogOptions& options, const http::LineHandler& on_line,
                                   const http::CancelCheck& cancelled) {
    return m_transport->stream(log_request(ns, pod, options), on_line, cancelled);
}

}  // namespace vorl::kube
