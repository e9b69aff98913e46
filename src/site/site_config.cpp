/*
 * Builds an activity's site variables by merging layered maps, later layers winning: highest
 * installed product versions, then recipe variables, then site variables, then session variables.
 * The constructor resolves paths from the argument map and loads the first three layers;
 * organize_merge rebuilds the merged map from the catalogue layer each time, fetching the recipe
 * from a git repository when none was given; manage_session_vars merges the fourth layer, renders
 * and writes session_vars.yaml to the state and media directories. update_dict_stack runs that
 * chain for stages from update-fenric-config on and appends the stage's bootprep commands.
 * merge_into and merge_layer carry the merge rules used by every layer and by merge_dicts.
 */
#include "site/site_config.h"

#include <fmt/format.h>

#include <unordered_map>

#include "config/config.h"
#include "config/definitions.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "site/git.h"
#include "site/product_catalog.h"
#include "support/atomic_file.h"
#include "support/read_file.h"
#include "support/textwrap.h"
#include "yaml/yaml.h"

namespace vorl {

namespace {

// The logger is looked up once, on first use, and the reference is kept in a function-local
// static.
logging::Logger& logger() {
    static logging::Logger& instance = logging::get_install_logger("site_config");
    return instance;
}

constexpr std::string_view RECIPE_REPO = "hpc-mirel-software-recipe";

// Gives the text of args[key], or an empty string when the key is missing or has_value rejects it;
// callers treat the empty string as "not given".
std::string path_text(const Value& args, const char* key) {
    auto found = args.find(key);
    return found != args.end() && has_value(*found) ? value_text(*found) : std::string();
}

// Names a value's type for log messages; every type not listed, integers and floats alike, reports
// as "number".
std::string_view kind_of(const Value& value) {
    switch (value.type()) {
        case Value::value_t::object:
            return "map";
        case Value::value_t::array:
            return "list";
        case Value::value_t::string:
            return "text";
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean";
        default:
            return "number";
    }
}

// Only a map with no members counts; an empty list, empty text or null does not.
bool is_empty_map(const Value& value) {
    return value.is_object() && value.empty();
}

// Builds the dotted key path for log messages, e.g. "" and "products" give "products", then
// "products" and "cos" give "products.cos".
std::string child_path(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Merging B into A, key by key in B's order: a key that A lacks is appended;
// two maps merge recursively; otherwise B's value replaces A's (lists whole,
// null included). Where one side is a map and the other is not, the later
// layer wins too, the one exception being an empty map, which never changes
// anything: an empty stanza in a site file means "nothing to add", not "wipe
// the product". The replaced key is logged, so a surprising result can be
// traced to the layer that caused it.
void merge_into(Value& a, const Value& b, const std::string& path) {
    // Lookups in an ordered map are linear; a large layer (hundreds of
    // products) gets an index of A's positions instead. The members of an
    // ordered map are a vector, so positions stay valid as members are added.
    using Members = Value::object_t::Container;
    // A must be a map, since its members are taken by reference; the caller checks this before
    // recursing.
    Members& members = a.get_ref<Value::object_t&>();
    std::unordered_map<std::string, std::size_t> index;
    // The index is built only when both sides have more than 8 members: 9 and 9 are indexed, 8 and
    // 500 fall back to a linear scan per key of B.
    bool indexed = b.size() > 8 && a.size() > 8;
    if (indexed) {
        index.reserve(members.size() + b.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            index.emplace(members[i].first, i);
        }
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
        const std::string& key = it.key();
        const Value& value = it.value();
        std::optional<std::size_t> position;
        if (indexed) {
            if (auto found = index.find(key); found != index.end()) {
                position = found->second;
            }
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == key) {
                    position = i;
                    break;
                }
            }
        }
        // A new key goes to the end of A, keeping A's existing order, and is recorded in the index
        // at its new last position.
        if (!position) {
            members.emplace_back(key, value);
            if (indexed) {
                index.emplace(key, members.size() - 1);
            }
            continue;
        }
        Value& current = members[*position].second;
        // Two maps merge member by member under the dotted path, so nested keys that B lacks
        // survive.
        if (current.is_object() && value.is_object()) {
            merge_into(current, value, child_path(path, key));
            continue;
        }
        // An empty map in B is skipped even when A holds a non-map, e.g. A has x: 3 and B has x:
        // {} leaves 3.
        if (is_empty_map(value)) {
            continue;
        }
        // Only a map meeting a non-map is logged; a scalar replacing a scalar, or a list replacing
        // a list, is silent.
        if (current.is_object() != value.is_object()) {
            logger().debug(fmt::format(
                "Site variables: {} holds a {} in one layer and a {} in a later one; the later "
                "value is used",
                child_path(path, key), kind_of(current), kind_of(value)));
        }
        // Replacement is whole: lists are not concatenated, and a null in B overwrites A's value.
        current = value;
    }
}

// Merges one later layer into the result so far, in place.
void merge_layer(Value& result, const Value& layer) {
    // A null layer, such as one read from an empty YAML file, or an empty map leaves the result as
    // it is.
    if (layer.is_null() || is_empty_map(layer)) {
        return;  // an empty layer changes nothing
    }
    if (result.is_object() && layer.is_object()) {
        merge_into(result, layer, "");
        return;
    }
    // Reached when either side is not a map, e.g. result null and layer a map: the message says a
    // map follows a null, and the layer replaces the result.
    logger().debug(fmt::format(
        "Site variables: a layer that is a {} follows one that is a {}; the later layer is used",
        kind_of(layer), kind_of(result)));
    result = layer;
}

}  // namespace

// Each of the three failures (missing, unreadable, unparseable) logs its own message and ends the
// program with status 1; with the error_code form, an error while checking existence is also
// reported as not found.
Value read_yaml(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        logger().error(fmt::format("Could not find file {}", path.string()));
        throw ExitRequest{1};
    }
    std::optional<std::string> text = read_file(path);
    if (!text) {
        logger().error(fmt::format("Could not read file {}", path.string()));
        throw ExitRequest{1};
    }
    try {
        return yaml::load(*text);
    } catch (const yaml::ParseError& parse_error) {
        logger().error(fmt::format("Parser error while reading {}:", path.string()));
        logger().error(parse_error.what());
        throw ExitRequest{1};
    }
}

// Width 76 leaves room for the " \" continuation, so no line exceeds 78 characters; hyphen
// breaking is off so options such as --overwrite-configs stay whole. Three wrapped lines come back
// as the first, then " \", a line end and the four-blank-indented second, and so on.
std::string wrap_command(std::string_view command) {
    textwrap::Options options;
    options.width = 76;
    options.subsequent_indent = "    ";
    options.break_on_hyphens = false;
    std::vector<std::string> lines = textwrap::wrap(command, options);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            joined += " \\\n";
        }
        joined += lines[i];
    }
    return joined;
}

// The state-file paths are built from state_dir; when state_dir is not given they are bare file
// names relative to the working directory.
SiteConfig::SiteConfig(Config& config, std::filesystem::path media_dir)
    : m_config(config), m_media_dir(std::move(media_dir)) {
    const Value& args = config.args();
    m_state_dir = path_text(args, "state_dir");
    m_sv_path = m_state_dir / std::string(SESSION_VARS);
    m_media_versions_path = m_state_dir / std::string(MEDIA_VERSIONS);
    m_bpcd = path_text(args, "bootprep_config_dir");
    m_relative_bpc_management = path_text(args, "relative_bootprep_config_management");
    m_relative_bpc_managed = path_text(args, "relative_bootprep_config_managed");
    // The mask list is read only when it is a list; any other type leaves it empty.
    if (auto masked = args.find("mask_recipe_prods"); masked != args.end() && masked->is_array()) {
        for (const Value& name : *masked) {
            m_mask_recipe_prods.push_back(value_text(name));
        }
    }
    // Products start empty: site_params takes an empty products map as the sign that nothing was
    // rendered yet.
    m_site_params = Value{{"global", Value::object()}, {"products", Value::object()}};
    m_git = std::make_unique<Git>(config);

    // Layer 1: the highest installed version of every product.
    for (auto& [product, entry] : get_product_catalog(config).items()) {
        std::vector<std::string> versions;
        if (entry.is_object()) {
            for (auto it = entry.begin(); it != entry.end(); ++it) {
                if (!it.key().empty()) {
                    versions.push_back(it.key());
                }
            }
        }
        m_product_catalog[product] = Value{{"version", highestVersion(versions)}};
    }

    // Layers 2 and 3.
    std::string recipe_path = path_text(args, "recipe_vars");
    std::string site_path = path_text(args, "site_vars");
    // With none of the three sources given, the recipe stays empty, so organize_merge will try the
    // repository.
    if (recipe_path.empty() && site_path.empty() && m_bpcd.empty()) {
        return;
    }
    std::vector<std::string> problems;
    // The configuration directory is read before --recipe-vars, so when both are given the
    // --recipe-vars file replaces its recipe and becomes the recorded source.
    if (!m_bpcd.empty()) {
        if (std::filesystem::exists(m_bpcd)) {
            m_recipe_vars = read_yaml(m_bpcd / std::string(RECIPE_VARS));
            m_recipe_source = m_bpcd / std::string(RECIPE_VARS);
            for (std::string_view name : {BP_CONFIG_MANAGED, BP_CONFIG_MANAGEMENT}) {
                std::filesystem::path file = m_bpcd / "bootprep" / std::string(name);
                if (std::filesystem::exists(file)) {
                    // The bootprep files are parsed only so a malformed one ends the run here
                    // through read_yaml; their content is not kept.
                    read_yaml(file);  // only to check that it parses
                }
            }
        } else {
            problems.push_back(fmt::format(
                "The `-bpcd/--bootprep-config-dir {}` was specified but could not be found",
                m_bpcd.string()));
        }
    }
    if (!recipe_path.empty()) {
        if (std::filesystem::exists(recipe_path)) {
            m_recipe_vars = read_yaml(recipe_path);
            m_recipe_source = recipe_path;
        } else {
            problems.push_back(fmt::format(
                "`--recipe-vars {}` was specified but the file could not be found!", recipe_path));
        }
    }
    if (!site_path.empty()) {
        if (std::filesystem::exists(site_path)) {
            m_site_vars = read_yaml(site_path);
            m_site_source = site_path;
        } else {
            problems.push_back(fmt::format(
                "`--site-vars/-sv {}` was specified but the file could not be found", site_path));
        }
    }
    // Missing paths are collected first so that all of them are reported, numbered from 1, before
    // the single exit.
    if (!problems.empty()) {
        logger().error("Problems were encountered:");
        for (std::size_t i = 0; i < problems.size(); ++i) {
            logger().error(fmt::format("\t{}: {}", i + 1, problems[i]));
        }
        throw ExitRequest{1};
    }
}

SiteConfig::~SiteConfig() = default;

void SiteConfig::organize_merge() {
    // Starting from the catalogue layer every time means no layer merged by an earlier call
    // carries over.
    m_pre_rendered = m_product_catalog;
    if (m_recipe_vars.empty() && m_bpcd.empty()) {
        // The repository is tried only when no recipe was read and no configuration directory was
        // given.
        fetch_recipe_from_repository();
    }
    // merge_dicts without its copies: pre_rendered is ours to change.
    if (!m_recipe_vars.empty()) {
        // Masking runs on the recipe layer before it is merged, so a masked product keeps its
        // catalogue version; the erasure changes m_recipe_vars itself and persists.
        mask_prods();
        merge_layer(m_pre_rendered, m_recipe_vars);
    }
    if (!m_site_vars.empty()) {
        merge_layer(m_pre_rendered, m_site_vars);
    }
}

// Clones the recipe repository, picks the ref whose version text is highest, checks it out and
// reads its recipe file. Any failure caught as Error, GitError from a repository with no refs
// among them, is logged at debug level and leaves the recipe empty.
void SiteConfig::fetch_recipe_from_repository() {
    std::string repo(RECIPE_REPO);
    try {
        std::filesystem::path clonedir = m_git->clone(repo);
        std::vector<std::string> refs = m_git->ls_remote(repo, true);
        if (refs.empty()) {
            throw GitError(fmt::format("The repository {} has no refs", repo));
        }
        // Version text found in a ref's last piece -> that ref; a later ref
        // with the same version text replaces the earlier one.
        std::vector<std::string> versions;
        std::unordered_map<std::string, std::string> ref_of;
        // Each ref is cut to the piece after its last slash: "refs/heads/release/1.4.2" yields
        // "1.4.2", "topic-v2.0-rc" yields "2.0-rc", and "build42" yields nothing because its
        // digits are not followed by a period and a digit.
        for (const std::string& ref : refs) {
            std::string_view piece = ref;
            if (std::size_t slash = piece.rfind('/'); slash != std::string_view::npos) {
                piece = piece.substr(slash + 1);
            }
            // The first run of digits that is followed by a period and more
            // digits starts the version, which runs to the end of the piece.
            for (std::size_t i = 0; i < piece.size();) {
                if (!std::isdigit(static_cast<unsigned char>(piece[i]))) {
                    ++i;
                    continue;
                }
                std::size_t end = i;
                while (end < piece.size() && std::isdigit(static_cast<unsigned char>(piece[end]))) {
                    ++end;
                }
                if (end + 1 < piece.size() && piece[end] == '.' &&
                    std::isdigit(static_cast<unsigned char>(piece[end + 1]))) {
                    std::string version(piece.substr(i));
                    // Each version text enters the list once; a later ref with the same text only
                    // replaces the mapped ref.
                    if (ref_of.emplace(version, ref).second) {
                        versions.push_back(version);
                    } else {
                        ref_of[version] = ref;
                    }
                    break;
                }
                i = end;
            }
        }
        std::string chosen;
        if (!versions.empty()) {
            auto found = ref_of.find(highestVersion(versions));
            // Thrown when highestVersion returns a text that is not one of the keys collected
            // above.
            if (found == ref_of.end()) {
                throw GitError(fmt::format("No branch of {} carries a valid version", repo));
            }
            chosen = found->second;
        } else {
            // Without any versioned ref, the first ref in ls_remote order is used.
            chosen = refs.front();
            logger().debug(fmt::format(
                "Couldn't find a versioned branch for {}.  Assuming branch {}.", repo, chosen));
        }
        m_git->checkout(repo, chosen);
        std::filesystem::path vars = clonedir / std::string(RECIPE_VARS);
        if (std::filesystem::exists(vars)) {
            logger().info(formatted(fmt::format(
                "Neither --recipe-vars nor --bootprep-config-dir were specified, so "
                "product_vars.yaml will be pulled from the branch {} of the {} git repo.",
                chosen, repo)));
            m_recipe_vars = read_yaml(vars);
            m_recipe_source = vars;
        } else {
            logger().debug(formatted(fmt::format(
                "Could not find fenric/product_vars.yaml on branch {} within the {} repo. If one "
                "is desired, it can be specified with the `--bootprep-config-dir` or "
                "`--recipe-vars` arguments.",
                chosen, repo)));
        }
    } catch (const Error& error) {
        logger().debug(fmt::format("Recipe repository not used: {}", error.what()));
        logger().debug(formatted(fmt::format(
            "Could not find fenric/product_vars.yaml within the {} repo. If one is desired, it "
            "can be specified with the `--bootprep-config-dir` or `--recipe-vars` arguments.",
            repo)));
    }
}

// Does nothing unless the recipe is a non-empty map; names it lacks, and stanzas that are not
// maps, are passed over, and only the "version" key is removed.
void SiteConfig::mask_prods() {
    if (m_recipe_vars.empty() || !m_recipe_vars.is_object()) {
        return;
    }
    for (const std::string& name : m_mask_recipe_prods) {
        auto stanza = m_recipe_vars.find(name);
        if (stanza != m_recipe_vars.end() && stanza->is_object()) {
            stanza->erase("version");
        }
    }
}

Value SiteConfig::merge_dicts(const Value& maps) {
    if (!maps.is_array()) {
        throw UnexpectedState(
            fmt::format("merge_dicts called with '{}'.  Expected a list.", maps.dump()));
    }
    if (maps.empty()) {
        return Value::object();
    }
    // The first element is the starting result as it is, map or not. E.g. [{a: 1}, null, {a: 2, b:
    // {}}] gives {a: 2, b: {}}: the null is skipped, and b is appended because the empty-map rule
    // applies only to keys A already holds.
    Value result = maps.front();
    for (std::size_t i = 1; i < maps.size(); ++i) {
        merge_layer(result, maps[i]);
    }
    return result;
}

void SiteConfig::update_dict_stack(std::string_view stage) {
    // Requires "update-fenric-config" to be a known stage, since its index is dereferenced below;
    // an unknown stage is treated as the last one in STAGE_DICT and so always refreshes.
    std::optional<std::size_t> position = stage_index(stage);
    if (!position) {
        logger().warning(
            fmt::format("Unknown stage '{}' -- assuming we should update\n"
                        "            the dictionary stack; but the larger problem is probably the\n"
                        "            unknown {} stage.",
                        stage, stage));
        position = STAGE_DICT.size() - 1;
    }
    if (*position < *stage_index("update-fenric-config")) {
        return;
    }
    organize_merge();
    // Passing the current layer 4 back keeps it when non-empty, and otherwise rereads
    // media_versions.yaml; write is false, so that file is left untouched.
    manage_session_vars(m_session_vars, false);
    update_bootprep_commands(stage);
}

void SiteConfig::update_bootprep_commands(std::string_view stage) {
    // Only these two stages produce commands, and only when at least one relative configuration
    // path was given.
    if (stage != "update-kesh-config" && stage != "prepare-images") {
        return;
    }
    if (m_relative_bpc_management.empty() && m_relative_bpc_managed.empty()) {
        return;
    }
    std::string options = stage == "update-kesh-config"
                              ? "--limit configurations --overwrite-configs"
                              : "--limit images --limit session_templates "
                                "--overwrite-images --overwrite-templates";
    std::string prefix =
        fmt::format("yorp bootprep run {} --vars-file \"{}\" --format json --nimo-version v2",
                    options, SESSION_VARS);
    std::vector<std::string> commands;
    // The cd into the media directory is added only before the first batch; commands accumulate
    // across calls, so later batches follow it without repeating it.
    if (m_yorp_commands.empty()) {
        commands.push_back(fmt::format("cd {}", m_media_dir.string()));
    }
    // The management path always comes before the managed one.
    for (const std::string* relative : {&m_relative_bpc_management, &m_relative_bpc_managed}) {
        if (!relative->empty()) {
            commands.push_back(prefix + " " + *relative);
        }
    }
    for (const std::string& command : commands) {
        m_yorp_commands.push_back(wrap_command(command));
    }
}

void SiteConfig::manage_session_vars(const Value& session_vars, bool write) {
    // A non-empty argument replaces layer 4 and clears its source file; otherwise
    // media_versions.yaml is read when present; otherwise the previous layer 4 is merged again.
    if (!session_vars.empty()) {
        m_session_vars = session_vars;
        m_session_source.clear();  // the activity service's list of products
    } else if (std::filesystem::exists(m_media_versions_path)) {
        m_session_vars = read_yaml(m_media_versions_path);
        m_session_source = m_media_versions_path;
    }
    merge_layer(m_pre_rendered, m_session_vars);
    interpolate_jinja();
    // media_versions.yaml is written only when asked and when layer 4 has content.
    if (write && !m_session_vars.empty()) {
        write_yaml(m_media_versions_path, m_session_vars);
    }
    logger().debug(fmt::format("Dumping rendered site variables to {}", m_sv_path.string()));
    // The rendered map is dumped once so the state-directory file and its media-directory copy
    // hold the same text.
    std::string text = yaml::dump(m_rendered);
    write_file_atomically(m_sv_path, text);
    write_file_atomically(m_media_dir / std::string(SESSION_VARS), text);
}

// A rendered map left empty keeps products empty, so every such call rereads session_vars.yaml; a
// missing file ends the program through read_yaml.
const Value& SiteConfig::site_params() {
    const Value& products = m_site_params["products"];
    if (!products.empty()) {
        return m_site_params;
    }
    m_rendered = read_yaml(m_sv_path);
    m_site_params = Value{{"global", Value::object()}, {"products", m_rendered}};
    return m_site_params;
}

void SiteConfig::write_yaml(const std::filesystem::path& path, const Value& value) const {
    write_file_atomically(path, yaml::dump(value));
}

}  // namespace vorl
