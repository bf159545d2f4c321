#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QString>
#include <QWidget>

#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/model/DefaultsStore.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace spendlark {

class AppModel;
class AccountConnection;
struct PageContext;
class AccountRow;
class BillingSection;

// The short status of a Cloudflare account row.
enum class AccountDisplayStatus { demo, checking, error, stale, partial, available, unchecked };

// The first status whose condition holds: demo, then checking while busy, an error text, no
// snapshot, a snapshot six hours old or older, then complete or partial figures.
AccountDisplayStatus accountDisplayStatus(bool demo, bool busy,
                                          const std::optional<std::string>& error,
                                          const BillingSnapshot* snapshot, Instant now);

// The pill of a status: its text in the current language and its tone.
QString statusText(AccountDisplayStatus status);
StatusTone statusTone(AccountDisplayStatus status);

// The visible id line: a note for the sample account, ids under 13 characters whole, longer
// ones as their first 4 and last 4 characters around "…".
QString shortAccountID(const AccountProfile& account);

// What the page says when the stored settings or accounts could not be read at start, so that
// an empty list is not taken for lost accounts; null when there is nothing to say. A failure
// to save (not to read) is left to standard error.
QString storageNoticeText(const std::optional<DefaultsFailure>& settings,
                          bool storedAccountsUnreadable);

// The Accounts page: the connected accounts with their status and actions, and the section
// that connects new ones. It reads the model's state and calls its operations. A change signal
// about one account updates that account's row only; the list's own signal places, adds and
// drops rows and leaves the others as they are.
class AccountsPage : public QWidget {
    Q_OBJECT
public:
    // `scrollToManual` scrolls the page's pane so that the manual setup is at its top.
    AccountsPage(AppModel& model, std::function<void()> scrollToManual, QWidget* parent = nullptr);
    ~AccountsPage() override;

    AccountConnection* connection() const { return connection_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void retranslate();
    // Brings the rows in line with the account list: rows of new accounts are made, rows of gone
    // ones let go, moved ones placed again; a row whose account is unchanged is applied again
    // only with `everyRow` (a new language).
    void syncAccounts(bool everyRow);
    void syncSelection();
    void syncRow(const std::string& accountID);
    void applyRow(AccountRow* row, const AccountProfile& account);
    // Rows shown as up to date whose snapshot has since turned six hours old: the clock moves
    // without a signal, so each signal first brings these along.
    void syncRowsGoneStale();
    void forgetFresh(const std::string& accountID);
    void removeChosen(const AccountProfile& account);
    void syncError();
    // The notice of tokens in the keyring whose accounts the list does not name.
    void syncStrayTokens();
    void disappear();

    AppModel& model_;
    QWidget* heading_ = nullptr;
    BillingSection* listSection_ = nullptr;
    BillingSection* connectSection_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    QLabel* storageNotice_ = nullptr;
    QWidget* strayTokens_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::map<std::string, AccountRow*> rows_;
    // The account whose row shows it as the current one.
    std::string currentID_;
    // Removals chosen here that still wait for the keyring.
    std::set<std::string> removing_;
    // Rows shown as up to date, by the time their snapshot was checked.
    std::map<std::string, double> freshCheckedAt_;
    std::set<std::pair<double, std::string>> freshByCheck_;
    QPushButton* restoreButton_ = nullptr;
    QPushButton* sampleButton_ = nullptr;
    AccountConnection* connection_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    // Shown and not yet let go: the disappearance runs once per appearance.
    bool onScreen_ = false;
};

// The page as the main window's detail pane shows it, scrolling through the pane.
QWidget* makeAccountsPage(const PageContext& context, QWidget* parent = nullptr);

}  // namespace spendlark
