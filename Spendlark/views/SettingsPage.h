#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace spendlark {

class AppModel;

// The Settings page: launch at login, the privacy note with the privacy-policy button, and the
// selected account's error text.
class GeneralPage : public QWidget {
    Q_OBJECT
public:
    explicit GeneralPage(AppModel& model, QWidget* parent = nullptr);

    QCheckBox* launchAtLoginSwitch() const { return launchSwitch_; }
    QPushButton* privacyPolicyButton() const { return privacyButton_; }
    QLabel* errorLine() const { return errorLine_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void sync();

    AppModel& model_;
    QWidget* body_ = nullptr;
    QCheckBox* launchSwitch_ = nullptr;
    QPushButton* privacyButton_ = nullptr;
    QLabel* errorLine_ = nullptr;
};

}  // namespace spendlark
