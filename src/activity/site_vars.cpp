#include "activity/site_vars.h"

namespace vorl {

// Rendering of the product stanzas is not in this build yet, so runs go
// without site variables: the site parameters then carry the products alone.
std::unique_ptr<SiteVars> make_site_vars(Config&) {
    return nullptr;
}

}  // namespace vorl
