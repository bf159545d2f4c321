#pragma once

class QWidget;

namespace spendlark {

// Opens the privacy-policy sheet over `parent`; the sheet closes itself.
void showPrivacyPolicySheet(QWidget* parent);

}  // namespace spendlark
