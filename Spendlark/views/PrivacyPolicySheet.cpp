#include "Spendlark/views/PrivacyPolicySheet.h"

namespace spendlark {

// Stand-in until the sheet itself is built: the Settings page's button already calls it.
void showPrivacyPolicySheet(QWidget* parent) {
    (void)parent;
}

}  // namespace spendlark
