/*
 * Reads a privacy policy text, picks its English or Chinese part and shows that part as a
 * scrolling column with one widget per line. The text is read once and kept in content_; a
 * language switch goes through setChinese, and showPolicy then rebuilds the column from the kept
 * text. On the way each line is classified by policyLine and drawn by lineWidget.
 * showPrivacyPolicySheet hosts the widget in a window-modal dialog.
 */
#include "Spendlark/views/PrivacyPolicySheet.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/StringTable.h"

namespace spendlark {

namespace PrivacyPolicyDocument {

// Gives no value when the file cannot be opened, read or decoded as UTF-8. An empty file is not a
// failure: it gives an empty string.
std::optional<QString> loadPolicyText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // readAll cannot report a failure itself, so a partial read shows up only here.
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    // The QString type matters: the decoder returns a lazy proxy, and converting it does the
    // decoding. With auto, hasError below would be asked before any byte was decoded.
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// The separator needs a bare line feed on both sides, so "A\n---\nB" gives "A" and "B", while a
// text with CRLF line ends stays in one piece.
QStringList policySections(const QString& text) {
    return text.split(QStringLiteral("\n---\n"));
}

// English comes first and Chinese second. With any count other than two, the whole text is shown
// in both languages, separators included.
QString chosenSection(const QString& text, bool chinese) {
    const QStringList sections = policySections(text);
    if (sections.size() != 2) {
        return text;
    }
    return sections[chinese ? 1 : 0];
}

}  // namespace PrivacyPolicyDocument

// Trims spaces and tabs before looking for a marker, so "  ## Data " becomes a subHeading "Data".
// The marker needs its space: "#Data" and "### Data" stay plain text, and so does a lone "# ",
// which is trimmed to "#".
PolicyLine policyLine(const QString& line) {
    qsizetype begin = 0;
    qsizetype end = line.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(line[begin])) {
        ++begin;
    }
    while (end > begin && blank(line[end - 1])) {
        --end;
    }
    const QString trimmed = line.mid(begin, end - begin);
    if (trimmed.startsWith(QStringLiteral("## "))) {
        return {PolicyLine::Kind::subHeading, trimmed.mid(3)};
    }
    if (trimmed.startsWith(QStringLiteral("# "))) {
        return {PolicyLine::Kind::heading, trimmed.mid(2)};
    }
    if (trimmed.isEmpty()) {
        return {PolicyLine::Kind::spacer, {}};
    }
    return {PolicyLine::Kind::text, trimmed};
}

namespace {

// Point sizes of the platform's title 2 and headline text styles.
constexpr qreal title2Size = 17;
// The same size as body text, so a sub-heading stands out only by its weight and the gap above it.
constexpr qreal headlineSize = 13;

QWidget* lineWidget(const PolicyLine& line) {
    if (line.kind == PolicyLine::Kind::spacer) {
        auto* spacer = new QWidget;
        spacer->setFixedHeight(4);
        return spacer;
    }
    QLabel* label = plainLabel(line.text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    switch (line.kind) {
        case PolicyLine::Kind::heading:
            label->setFont(systemFont(title2Size, QFont::DemiBold));
            label->setAccessibleDescription(QStringLiteral("heading"));
            return label;
        case PolicyLine::Kind::subHeading: {
            label->setFont(systemFont(headlineSize, QFont::DemiBold));
            label->setAccessibleDescription(QStringLiteral("heading"));
            // The box exists to carry the 8 pixel gap above the label; deleting the box deletes
            // the label too.
            auto* box = new QWidget;
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 8, 0, 0);
            layout->addWidget(label);
            return box;
        }
        default:
            label->setFont(systemFont(13));
            return label;
    }
}

}  // namespace

PrivacyPolicySheet::PrivacyPolicySheet(QWidget* parent)
    : PrivacyPolicySheet(PrivacyPolicyDocument::loadPolicyText(), parent) {}

PrivacyPolicySheet::PrivacyPolicySheet(std::optional<QString> content, QWidget* parent)
    : QWidget(parent), chinese_(prefersChinese()), content_(std::move(content)) {
    setMinimumSize(560, 500);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    QLabel* title = plainLabel(localizedText("Privacy policy", "隐私政策"));
    title->setFont(systemFont(title2Size, QFont::DemiBold));
    title->setAccessibleDescription(QStringLiteral("heading"));
    header->addWidget(title);
    header->addStretch(1);
    picker_ = new QComboBox;
    picker_->addItem(tableString("English"));
    picker_->addItem(tableString("简体中文"));
    picker_->setFixedWidth(125);
    picker_->setAccessibleName(localizedText("Language", "语言"));
    picker_->setCurrentIndex(chinese_ ? 1 : 0);
    // Connected only after the items are in: the first addItem moves the index to 0, which would
    // call setChinese(false) before textLayout_ exists when Chinese is preferred.
    connect(picker_, &QComboBox::currentIndexChanged, this,
            [this](int index) { setChinese(index == 1); });
    header->addWidget(picker_);
    done_ = new QPushButton(localizedText("Done", "完成"));
    connect(done_, &QPushButton::clicked, this, &PrivacyPolicySheet::dismissRequested);
    header->addWidget(done_);
    root->addLayout(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    divider->setFixedHeight(1);
    root->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the text follow the viewport's width, so long lines wrap; there is no horizontal scroll
    // bar to reach them otherwise.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_ = new QWidget;
    text_->setObjectName(QStringLiteral("policyText"));
    textLayout_ = new QVBoxLayout(text_);
    textLayout_->setContentsMargins(24, 24, 24, 24);
    textLayout_->setSpacing(6);
    scroll->setWidget(text_);
    root->addWidget(scroll, 1);

    showPolicy();
}

void PrivacyPolicySheet::setChinese(bool chinese) {
    if (chinese_ == chinese) {
        return;
    }
    // Set before the picker moves, because its signal calls back into this method. The nested call
    // then finds nothing to change, and the column is built once.
    chinese_ = chinese;
    picker_->setCurrentIndex(chinese ? 1 : 0);
    showPolicy();
}

void PrivacyPolicySheet::showPolicy() {
    // A layout item does not own its widget, so both are deleted. The closing stretch has no
    // widget, and deleting null does nothing.
    while (QLayoutItem* item = textLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!content_) {
        QLabel* failure = plainLabel(
            localizedText("The privacy policy could not be loaded.", "无法加载隐私政策。"));
        failure->setWordWrap(true);
        applyBrandForeground(failure, BrandPalette::dangerColors);
        textLayout_->addWidget(failure);
    } else {
        const QString chosen = PrivacyPolicyDocument::chosenSection(*content_, chinese_);
        for (const QString& line : chosen.split(u'\n')) {
            textLayout_->addWidget(lineWidget(policyLine(line)));
        }
    }
    // Takes up the spare height so that a short text stays at the top.
    textLayout_->addStretch(1);
}

// Returns at once without waiting for the user. The dialog deletes itself when closed, so the
// returned pointer must not be used after that.
QDialog* showPrivacyPolicySheet(QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(QStringLiteral("Spendlark for Cloudflare®"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new PrivacyPolicySheet;
    layout->addWidget(sheet);
    // Escape rejects the dialog, the same as Done.
    QObject::connect(sheet, &PrivacyPolicySheet::dismissRequested, dialog, &QDialog::accept);
    dialog->resize(sheet->sizeHint());
    dialog->show();
    return dialog;
}

}  // namespace spendlark
