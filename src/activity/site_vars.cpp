#include "activity/site_vars.h"

namespace vorl {

// The site variable layering is not part of this build yet: runs go without
// site variables (the site parameters then carry the products alone).
std::unique_ptr<SiteVars> make_site_vars(Config&) {
    return nullptr;
}

}  // namespace vorl
