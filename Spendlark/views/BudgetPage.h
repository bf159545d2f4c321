#pragma once

#include <string>
#include <vector>

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace spendlark {

class AppModel;

// The currencies the budget form offers: "USD" without a snapshot, else the snapshot's total
// currencies once each in code-point order (none for a snapshot without totals).
std::vector<std::string> budgetCurrencyOptions(const AppModel& model);

// The Budget alerts page: per account and currency, a budget amount and whether it notifies.
// Every field shows the model; every change goes through the model's operations.
class BudgetPage : public QWidget {
    Q_OBJECT
public:
    explicit BudgetPage(AppModel& model, QWidget* parent = nullptr);

    QComboBox* accountPicker() const { return accountPicker_; }
    QCheckBox* notificationSwitch() const { return notificationSwitch_; }
    QComboBox* currencyPicker() const { return currencyPicker_; }
    QLineEdit* amountField() const { return amountField_; }
    QPushButton* saveButton() const { return saveButton_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void sync();
    // The account picker names every account: it changes only with the list or the selection.
    void syncAccountPicker();
    void syncForm();
    void budgetCurrencyChanged();

    AppModel& model_;
    QWidget* body_ = nullptr;
    QWidget* noAccounts_ = nullptr;
    QWidget* budgetCard_ = nullptr;
    QComboBox* accountPicker_ = nullptr;
    QLabel* sampleNote_ = nullptr;
    QCheckBox* notificationSwitch_ = nullptr;
    QWidget* currencyRow_ = nullptr;
    QComboBox* currencyPicker_ = nullptr;
    QWidget* amountRow_ = nullptr;
    QLineEdit* amountField_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    std::vector<std::string> accountItems_;
    std::vector<std::string> currencyItems_;
};

}  // namespace spendlark
