/*
 * Adapts the run's SiteConfig to the SiteVars interface. The adapter owns one SiteConfig, and
 * every override forwards to it; the only conversion is turning the session-vars path into text.
 * make_site_vars builds the adapter from the configuration and its activity's media directory.
 */
#include "activity/site_vars.h"

#include "activity/activity.h"
#include "config/config.h"
#include "site/site_config.h"

namespace vorl {

namespace {

// The run's SiteConfig behind the interface session following uses.
class SiteConfigVars : public SiteVars {
public:
    SiteConfigVars(Config& config, std::filesystem::path media_dir)
        : m_site(config, std::move(media_dir)) {}

    void organize_merge() override { m_site.organize_merge(); }
    std::string sv_path() const override { return m_site.session_vars_path().string(); }
    void manage_session_vars(const Value& session_vars, bool write) override {
        m_site.manage_session_vars(session_vars, write);
    }
    Value site_params() override { return m_site.site_params(); }
    void update_dict_stack(const std::string& stage) override { m_site.update_dict_stack(stage); }
    std::vector<std::string> bootprep_commands() const override {
        return m_site.bootprep_commands();
    }

private:
    SiteConfig m_site;
};

}  // namespace

std::unique_ptr<SiteVars> make_site_vars(Config& config) {
    // The media directory is read from the configuration's activity at this point and moved into
    // the SiteConfig constructor.
    return std::make_unique<SiteConfigVars>(config, config.activity().media_dir());
}

}  // namespace vorl
