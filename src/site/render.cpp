// Rendering of the layered site variables, product by product: the `default`
// stanza is rendered for each product with the product's name and version
// variables, then the product's own stanza with the same variables plus three
// of the rendered defaults. Stanzas travel as YAML text through the template
// engine and are read back, so every value gets the type YAML gives its
// rendered text.

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "jinja/jinja.h"
#include "logging/install_logger.h"
#include "site/site_config.h"
#include "support/read_file.h"
#include "support/threads.h"
#include "yaml/yaml.h"
#include "yaml/yaml_locate.h"

namespace vorl {

namespace {

logging::Logger& logger() {
    static logging::Logger& instance = logging::get_install_logger("site_config");
    return instance;
}

// Site variables that cannot be rendered: the message says which stanza.
class RenderError : public Error {
public:
    using Error::Error;
};

// Type names as the site variables' authors know them from the tools that
// write these files.
std::string_view type_name(const Value& value) {
    switch (value.type()) {
        case Value::value_t::object:
            return "dict";
        case Value::value_t::array:
            return "list";
        case Value::value_t::string:
            return "str";
        case Value::value_t::null:
            return "NoneType";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_float:
            return "float";
        default:
            return "int";
    }
}

struct VersionVariables {
    Value version;  // null without one
    std::string x_y = "0.0";
    std::string x_y_z = "0.0.0";
    std::string warning;  // why the stanza has no usable version, if it says one
};

// x, y and z are the first three period-separated pieces of the version,
// each cut before its first `-`; missing pieces are 0. They stay text, so
// 23.03.0 keeps its leading zero.
VersionVariables version_variables(const Value& stanza) {
    VersionVariables vars;
    if (!stanza.is_object()) {
        std::string error =
            stanza.is_string()
                ? std::string("string indices must be integers")
                : (stanza.is_array()
                       ? std::string("list indices must be integers or slices, not str")
                       : fmt::format("'{}' object is not subscriptable", type_name(stanza)));
        vars.warning = fmt::format("Unhandled exception TypeError, err={}", error);
        return vars;
    }
    auto found = stanza.find("version");
    if (found == stanza.end()) {
        return vars;
    }
    vars.version = *found;
    if (!found->is_string()) {
        vars.warning = fmt::format(
            "Unhandled exception AttributeError, err='{}' object has no attribute 'split'",
            type_name(*found));
        return vars;
    }
    std::string_view text = found->get_ref<const std::string&>();
    std::string pieces[3] = {"0", "0", "0"};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        pieces[i] = std::string(piece.substr(0, piece.find('-')));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    vars.x_y = pieces[0] + "." + pieces[1];
    vars.x_y_z = vars.x_y + "." + pieces[2];
    return vars;
}

// A stanza whose templates cannot be rendered: which product, and the path
// (stanza name, then keys) of the value that failed, for interpolate_jinja to
// name the layer and file it came from.
class StanzaError : public RenderError {
public:
    StanzaError(std::string product, std::vector<std::string> path, std::string problem)
        : RenderError(problem),
          product(std::move(product)),
          path(std::move(path)),
          problem(std::move(problem)) {}
    std::string product;
    std::vector<std::string> path;
    std::string problem;
};

bool has_template(const std::string& text) {
    return text.find("{{") != std::string::npos || text.find("{%") != std::string::npos ||
           text.find("{#") != std::string::npos;
}

// The first value of `node` whose template fails on its own, with its path
// appended to `path`, and the engine's message; nothing when each renders.
std::optional<std::string> failing_value(const Value& node, const Value& variables,
                                         std::vector<std::string>& path) {
    if (node.is_string()) {
        const std::string& text = node.get_ref<const std::string&>();
        if (!has_template(text)) {
            return std::nullopt;
        }
        try {
            jinja::render(text, variables);
        } catch (const jinja::Error& error) {
            return error.message();
        }
        return std::nullopt;
    }
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            path.push_back(it.key());
            if (std::optional<std::string> problem = failing_value(it.value(), variables, path)) {
                return problem;
            }
            path.pop_back();
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            path.push_back(std::to_string(i));
            if (std::optional<std::string> problem = failing_value(node[i], variables, path)) {
                return problem;
            }
            path.pop_back();
        }
    }
    return std::nullopt;
}

// The stanza is rendered as one text, whose line numbers mean nothing to
// the user: the failing value is found by rendering the values one by one.
// (A template spread over several values fails in none alone; then only
// the stanza is named.)
StanzaError stanza_error(const std::string& product, const std::string& stanza_name,
                         const Value& stanza, const Value& variables, const jinja::Error& error) {
    std::vector<std::string> path{stanza_name};
    std::optional<std::string> problem = failing_value(stanza, variables, path);
    if (!problem) {
        path.resize(1);
    }
    return StanzaError(product, std::move(path), problem.value_or(error.message()));
}

// Renders `text`, the YAML form of `stanza`, and reads the result back,
// naming the product and the value when a template fails.
Value render_stanza(const std::string& text, const Value& variables, const std::string& product,
                    const std::string& stanza_name, const Value& stanza) {
    std::string rendered;
    try {
        rendered = jinja::render(text, variables);
    } catch (const jinja::Error& error) {
        throw stanza_error(product, stanza_name, stanza, variables, error);
    }
    try {
        return yaml::load(rendered);
    } catch (const yaml::ParseError& error) {
        throw StanzaError(product, {stanza_name},
                          fmt::format("the rendered text is not YAML: {}", error.what()));
    }
}

struct RenderedProduct {
    bool done = false;
    Value stanza;
    std::string warning;
};

RenderedProduct render_product(const std::string& name, const Value& stanza, const Value& defaults,
                               const std::string& defaults_text) {
    VersionVariables version = version_variables(stanza);
    Value variables{{"name", name},
                    {"product_type", name == "qeb" ? "plarnet-host-software" : name},
                    {"version", version.version},
                    {"version_x_y", version.x_y},
                    {"version_x_y_z", version.x_y_z}};

    Value rendered_defaults = render_stanza(defaults_text, variables, name, "default", defaults);
    if (rendered_defaults.is_null()) {
        rendered_defaults = Value::object();
    }
    if (!rendered_defaults.is_object()) {
        throw RenderError(fmt::format("The default stanza rendered for {} is not a map", name));
    }
    for (const char* key : {"working_branch", "network_type", "wlm"}) {
        auto found = rendered_defaults.find(key);
        variables[key] = found == rendered_defaults.end() ? Value("") : *found;
    }

    Value product = render_stanza(yaml::dump(Value{{name, stanza}}), variables, name, name, stanza);
    auto rendered = product.is_object() ? product.find(name) : product.end();
    if (!product.is_object() || rendered == product.end()) {
        throw RenderError(
            fmt::format("The stanza of {} no longer names {} once rendered", name, name));
    }
    return {true, std::move(*rendered), std::move(version.warning)};
}

// The value at `path` (stanza name, then keys or positions) of a layer.
const Value* value_at(const Value& layer, const std::vector<std::string>& path) {
    const Value* node = &layer;
    for (const std::string& key : path) {
        if (node->is_object()) {
            auto found = node->find(key);
            if (found == node->end()) {
                return nullptr;
            }
            node = &*found;
        } else if (node->is_array()) {
            std::size_t position = 0;
            auto [end, failed] = std::from_chars(key.data(), key.data() + key.size(), position);
            if (failed != std::errc() || end != key.data() + key.size() ||
                position >= node->size()) {
                return nullptr;
            }
            node = &(*node)[position];
        } else {
            return nullptr;
        }
    }
    return node;
}

}  // namespace

std::string SiteConfig::describe_source(const std::vector<std::string>& path) const {
    std::string dotted;
    for (const std::string& key : path) {
        dotted += dotted.empty() ? key : "." + key;
    }
    // The highest layer holding the value is the one the merge took it from.
    const std::filesystem::path no_file;
    const struct {
        std::string_view name;
        const Value& layer;
        const std::filesystem::path& file;
    } layers[] = {
        {"session_vars", m_session_vars, m_session_source},
        {"site_vars", m_site_vars, m_site_source},
        {"recipe_vars", m_recipe_vars, m_recipe_source},
        {"product_catalog", m_product_catalog, no_file},
    };
    for (const auto& [name, layer, file] : layers) {
        if (value_at(layer, path) == nullptr) {
            continue;
        }
        if (file.empty()) {
            return fmt::format("layer {}, key {}", name, dotted);
        }
        std::optional<std::size_t> line;
        if (std::optional<std::string> text = read_file(file)) {
            line = yaml::key_line(*text, path);
        }
        if (!line) {
            return fmt::format("layer {}, file {}, key {}", name, file.string(), dotted);
        }
        return fmt::format("layer {}, file {}, line {} (key {})", name, file.string(), *line,
                           dotted);
    }
    return fmt::format("key {}", dotted);
}

void SiteConfig::interpolate_jinja() {
    if (!m_pre_rendered.is_object()) {
        // A layer whose top is not a map won the merge; there are no stanzas.
        throw RenderError(fmt::format("The site variables must be a map of stanzas, not a {}",
                                      m_pre_rendered.is_array() ? "list" : "single value"));
    }
    Value defaults = Value::object();
    if (auto found = m_pre_rendered.find("default"); found != m_pre_rendered.end()) {
        if (found->is_object()) {
            defaults = *found;
        } else if (!found->is_null()) {
            throw RenderError(
                fmt::format("The default stanza of the site variables must be a map, not a {}",
                            found->is_string() ? "text" : (found->is_array() ? "list" : "number")));
        }
    }
    // The defaults are the same text for every product; only the variables differ.
    const std::string defaults_text = yaml::dump(defaults);

    std::vector<std::pair<const std::string*, const Value*>> entries;
    for (auto entry = m_pre_rendered.begin(); entry != m_pre_rendered.end(); ++entry) {
        entries.emplace_back(&entry.key(), &entry.value());
    }
    // Products render independently of each other; hundreds of them are
    // rendered on several threads. Results, warnings and the first error are
    // taken in the stanzas' order, as if rendered one after the other.
    std::vector<RenderedProduct> results(entries.size());
    auto render = [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (*entries[i].first != "default") {
                results[i] =
                    render_product(*entries[i].first, *entries[i].second, defaults, defaults_text);
            }
        }
    };
    constexpr std::size_t PRODUCTS_PER_THREAD = 32;
    std::size_t parts =
        std::min<std::size_t>(worker_threads(), entries.size() / PRODUCTS_PER_THREAD);
    std::exception_ptr failure;
    try {
        run_in_slices(entries.size(), std::max<std::size_t>(parts, 1), render);
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bool is_default = *entries[i].first == "default";
        if (!is_default && !results[i].done) {
            break;  // the failure comes from this product
        }
        if (!results[i].warning.empty()) {
            logger().warning(results[i].warning);
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const StanzaError& error) {
            throw RenderError(
                fmt::format("Template error in the site variables of product {}: {}: {}",
                            error.product, describe_source(error.path), error.problem));
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = *entries[i].first;
        m_rendered[name] = name == "default" ? *entries[i].second : std::move(results[i].stanza);
    }
    m_site_params["products"] = m_rendered;
}

}  // namespace vorl
