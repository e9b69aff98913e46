#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/value.h"

// What following a run needs from the site variable object: the layers are
// merged when the run starts, the products found in the media are added as
// the session layer, the result goes to the activity service as the site
// parameters, and every workflow from the configuration stages on refreshes
// it and collects the bootprep commands. Session following sees the object
// only through this, so that its tests can use a small fake.
namespace vorl {

class Config;

class SiteVars {
public:
    virtual ~SiteVars() = default;

    // Rebuilds the merged layers below the session layer.
    virtual void organize_merge() = 0;
    // The rendered-variables file (session_vars.yaml in the state directory).
    virtual std::string sv_path() const = 0;
    // Records the session layer ({product: {version}}), renders, and with
    // `write` writes the rendered files.
    virtual void manage_session_vars(const Value& session_vars, bool write) = 0;
    // {global: {}, products: rendered}.
    virtual Value site_params() = 0;
    // The refresh before a workflow of `stage`.
    virtual void update_dict_stack(const std::string& stage) = 0;
    // The bootprep commands collected so far, each already wrapped.
    virtual std::vector<std::string> bootprep_commands() const = 0;
};

// The site variable object of this run for `config` (reads layers 1 to 3;
// may end the program with status 1 on a missing or broken variables file).
std::unique_ptr<SiteVars> make_site_vars(Config& config);

}  // namespace vorl
