#include "activity/activity.h"
#include "cli/handlers.h"
#include "cli/output_format.h"
#include "config/config.h"
#include "support/console.h"

namespace vorl::cli {

void process_workflow(Config& config) {
    const OutputFormat format = output_format(config.args());
    if (format != OutputFormat::Text) {
        print_document(config.activity().workflow_document(), format);
        return;
    }
    print_out(config.activity().workflow_info() + "\n");
}

}  // namespace vorl::cli
