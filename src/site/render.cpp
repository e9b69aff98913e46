#include "site/site_config.h"
#include "support/errors.h"

namespace vorl {

// Rendering comes with the template engine.
void SiteConfig::interpolate_jinja() {
    throw Error("Rendering the site variables is not available yet");
}

}  // namespace vorl
