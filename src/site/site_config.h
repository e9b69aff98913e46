#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.h"

namespace vorl {

class Config;
class Git;

// The site variables of an activity: four layers of maps from stanza name (a
// product or `default`) to stanza, each overriding the one below it:
//
//   1. product_catalog  the highest installed version of every product
//   2. recipe_vars      product_vars.yaml (--recipe-vars, the bootprep
//                       configuration directory, or the recipe repository)
//   3. site_vars        the --site-vars file
//   4. session_vars     the versions found in the media (media_versions.yaml)
//
// The merged layers are rendered product by product into session_vars.yaml
// (state directory, copied into the media directory) and handed to the
// activity service as the site parameters. Every file is written whole and
// renamed into place, with sorted keys, as ASCII.
//
// Calling order: construct, organize_merge; later manage_session_vars with
// the products the service found and write true, then site_params; before
// each workflow update_dict_stack with its stage.
class SiteConfig {
public:
    // Reads layers 1 to 3 from the argument map of `config` (state_dir,
    // recipe_vars, site_vars, bootprep_config_dir, mask_recipe_prods,
    // relative_bootprep_config_management, relative_bootprep_config_managed)
    // and the product catalogue. `media_dir` is the activity's media
    // directory. Given paths that do not exist are reported together as
    // "Problems were encountered:" and end the program with status 1
    // (ExitRequest); unreadable files end it through read_yaml. Errors of the
    // catalogue read pass to the caller.
    SiteConfig(Config& config, std::filesystem::path media_dir);
    ~SiteConfig();
    SiteConfig(const SiteConfig&) = delete;
    SiteConfig& operator=(const SiteConfig&) = delete;

    // Rebuilds the merged layers 1 to 3; fetches the recipe from the
    // repository's highest versioned branch when nothing else gave it.
    void organize_merge();
    // Merges layer 4 (`session_vars`, or when empty media_versions.yaml, or
    // the layer as it was), renders, and writes session_vars.yaml and its
    // copy in the media directory; with `write`, media_versions.yaml first.
    // Rendering errors pass to the caller.
    void manage_session_vars(const Value& session_vars, bool write = false);
    // {"global": {}, "products": rendered}; read back from session_vars.yaml
    // when nothing was rendered in this process.
    const Value& site_params();
    // Before a workflow of `stage`: from update-fenric-config on, a full
    // refresh (organize_merge, manage_session_vars, update_bootprep_commands).
    void update_dict_stack(std::string_view stage);
    // Appends the stage's `yorp bootprep run` commands, each wrapped.
    void update_bootprep_commands(std::string_view stage);
    const std::vector<std::string>& bootprep_commands() const { return m_yorp_commands; }
    const std::filesystem::path& session_vars_path() const { return m_sv_path; }

    // Merges a list of maps, later ones winning; see site_config.cpp for the
    // rules. Throws UnexpectedState when `maps` is not a list.
    static Value merge_dicts(const Value& maps);
    // Removes the recipe versions of the products in mask_recipe_prods.
    void mask_prods();
    // Renders every product stanza of the merged layers into `rendered`.
    void interpolate_jinja();

    const Value& product_catalog() const { return m_product_catalog; }
    const Value& recipe_vars() const { return m_recipe_vars; }
    const Value& site_vars() const { return m_site_vars; }
    const Value& session_vars() const { return m_session_vars; }
    const Value& pre_rendered() const { return m_pre_rendered; }
    const Value& rendered() const { return m_rendered; }
    const std::filesystem::path& media_versions_path() const { return m_media_versions_path; }
    Git& git() { return *m_git; }

private:
    void fetch_recipe_from_repository();
    void write_yaml(const std::filesystem::path& path, const Value& value) const;

    Config& m_config;
    Value m_product_catalog = Value::object();
    Value m_recipe_vars = Value::object();
    Value m_site_vars = Value::object();
    Value m_session_vars = Value::object();
    Value m_pre_rendered = Value::object();
    Value m_rendered = Value::object();
    Value m_site_params;
    std::vector<std::string> m_mask_recipe_prods;
    std::vector<std::string> m_yorp_commands;
    std::string m_relative_bpc_management;
    std::string m_relative_bpc_managed;
    std::filesystem::path m_bpcd;
    std::filesystem::path m_media_dir;
    std::filesystem::path m_state_dir;
    std::filesystem::path m_sv_path;
    std::filesystem::path m_media_versions_path;
    std::unique_ptr<Git> m_git;
    // The files layers 2 to 4 were last read from (empty when not from a
    // file), so that a template error can name where its text came from.
    std::filesystem::path m_recipe_source;
    std::filesystem::path m_site_source;
    std::filesystem::path m_session_source;
    // "layer name, file F, line N" or "layer name, key K" for the stanza
    // path (stanza name first) of a template that failed.
    std::string describe_source(const std::vector<std::string>& path) const;
};

// The content of a YAML file of plain data (null for an empty file). A
// missing file logs "Could not find file {path}", one that does not parse
// "Parser error while reading {path}:" and the reader's message (line and
// column); either ends the program with status 1 (ExitRequest).
Value read_yaml(const std::filesystem::path& path);

// The `yorp bootprep run` command `command` laid out in lines of at most 76
// characters, continuation lines indented by four blanks, joined with " \"
// and a line end.
std::string wrap_command(std::string_view command);

}  // namespace vorl
