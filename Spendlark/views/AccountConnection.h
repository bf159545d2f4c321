#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QUrl>
#include <QUuid>
#include <QWidget>

#include "Spendlark/views/LocalizedTexts.h"
#include "core/model/Records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace spendlark {

class AppModel;
class DisclosureGroup;

// Cloudflare's token-creation page with the read-only permission template prefilled. Built
// from constants each time.
QUrl tokenTemplateURL();
// The documentation page on finding account and zone ids.
QUrl accountIDDocumentationURL();

// The content of the Accounts page's "Connect an account" section: finding accounts with one
// token and importing them, and the manual setup form. It holds the page's typed texts (the
// tokens only in password fields) and the handle of the running discovery; everything else is
// the model's.
class AccountConnection : public QWidget {
    Q_OBJECT
public:
    // `scrollToManual` brings the manual setup to the top of the page's scroll pane.
    AccountConnection(AppModel& model, std::function<void()> scrollToManual,
                      QWidget* parent = nullptr);
    ~AccountConnection() override;

    // What Edit on an account row does: fills name and id, empties the token, opens the manual
    // setup, then scrolls to it and focuses the name once the current event is handled.
    void prefillManualSetup(const AccountProfile& account);
    // What the page does when it leaves the screen: cancels the discovery and empties both
    // tokens. The typed name and id stay.
    void pageDisappeared();
    // Sets every text again by the current language; typed input stays.
    void retranslate();

    void startDiscovery();
    void cancelDiscovery();
    void addSelectedAccounts();
    void validateAndSave();
    void openTokenTemplate();

    // Whether a discovery run's handle is held, and the current run's identity.
    bool hasDiscoveryTask() const { return discoveryTask_.has_value(); }
    QUuid discoveryTaskID() const { return discoveryTaskID_; }
    bool manualExpanded() const;
    DisclosureGroup* manualSetup() const { return manualGroup_; }

private:
    QWidget* makeDiscoverySteps();
    QWidget* makeManualSetupForm();
    void syncDiscovery();
    // Stops the discovery, clears its state and empties its token field.
    void resetDiscovery();
    void rebuildDiscoveredRows();
    void syncDiscoveredRows();
    void syncSaveButton();
    bool connectionDisabled() const;

    AppModel& model_;
    std::function<void()> scrollToManual_;
    LocalizedTexts texts_;

    // The running discovery: its stop source, and the identity that lets only the run that
    // is still current clear it.
    std::optional<std::stop_source> discoveryTask_;
    QUuid discoveryTaskID_ = QUuid::createUuid();

    QWidget* steps_ = nullptr;
    QLineEdit* discoveryToken_ = nullptr;
    QPushButton* findButton_ = nullptr;
    QWidget* discovered_ = nullptr;
    QVBoxLayout* discoveredRows_ = nullptr;
    std::vector<QCheckBox*> discoveredChecks_;
    std::vector<QLabel*> discoveredIDs_;
    QPushButton* addSelectedButton_ = nullptr;
    QWidget* progressRow_ = nullptr;
    QPushButton* cancelRunning_ = nullptr;
    QLabel* discoveryMessage_ = nullptr;

    DisclosureGroup* manualGroup_ = nullptr;
    QWidget* manualForm_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* accountID_ = nullptr;
    QLineEdit* token_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

}  // namespace spendlark
