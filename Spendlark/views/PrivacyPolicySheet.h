#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QDialog;
class QPushButton;
class QVBoxLayout;

namespace spendlark {

// The privacy policy that ships with the application: an English and a Chinese section.
namespace PrivacyPolicyDocument {

inline constexpr const char* resourcePath = ":/privacy-policy-draft.md";

// The whole file as UTF-8 text; none when it is missing or cannot be read.
std::optional<QString> loadPolicyText(const QString& path = QString::fromLatin1(resourcePath));
// The text split on "\n---\n".
QStringList policySections(const QString& text);
// The section to show: with exactly two sections the Chinese (second) or English (first) one,
// otherwise the whole text.
QString chosenSection(const QString& text, bool chinese);

}  // namespace PrivacyPolicyDocument

// How one line of the policy is shown; the first matching rule wins, no other markup is read.
struct PolicyLine {
    enum class Kind { subHeading, heading, spacer, text };
    Kind kind;
    QString text;
    friend bool operator==(const PolicyLine&, const PolicyLine&) = default;
};
PolicyLine policyLine(const QString& line);

// The read-only policy view: title, language picker and Done over the scrolling text. The file
// is read once, when the view is made; the picker only chooses among the loaded sections.
class PrivacyPolicySheet : public QWidget {
    Q_OBJECT
public:
    explicit PrivacyPolicySheet(QWidget* parent = nullptr);
    // With the policy text given instead of read from the resource (none: unreadable).
    PrivacyPolicySheet(std::optional<QString> content, QWidget* parent = nullptr);

    bool chinese() const { return chinese_; }
    void setChinese(bool chinese);
    QComboBox* languagePicker() const { return picker_; }
    QPushButton* doneButton() const { return done_; }
    QWidget* policyText() const { return text_; }

    QSize sizeHint() const override { return {680, 680}; }

signals:
    // Done (or Escape in the sheet's window) asks the host to close it.
    void dismissRequested();

private:
    void showPolicy();

    bool chinese_;
    std::optional<QString> content_;
    QComboBox* picker_ = nullptr;
    QPushButton* done_ = nullptr;
    QWidget* text_ = nullptr;
    QVBoxLayout* textLayout_ = nullptr;
};

// Opens the privacy-policy sheet as a window-modal dialog over `parent`; the sheet closes
// itself and is deleted when closed.
QDialog* showPrivacyPolicySheet(QWidget* parent);

}  // namespace spendlark
