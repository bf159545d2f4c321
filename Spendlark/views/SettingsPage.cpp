/*
 * Builds a settings page as sections stacked in one body widget and keeps its controls in step
 * with the application model. The constructor sets the outer layout, builds the body and then
 * subscribes to the model, so the handler finds its controls in place. A click goes to the model
 * first, and the state read back is what the controls show. A language or locale change replaces
 * the whole body, because the texts are looked up while building.
 */
#include "Spendlark/views/SettingsPage.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/PrivacyPolicySheet.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

// The lock symbol beside the privacy note, at the height of its first line.
QWidget* privacyNote() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel* text = secondaryTextStyle(plainLabel(
        localizedText("Tokens are stored in the system keyring. Billing data is requested "
                      "directly from Cloudflare.",
                      "令牌保存在系统密钥环，账单数据直接从 Cloudflare 获取。")));
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("privacyNote"));
    // The side is measured after the label is styled, so the lock matches the font the text ends
    // up with.
    QWidget* lock = symbolView(symbolIcon(Symbol::lock, BrandPalette::secondaryTextColors),
                               text->fontMetrics().height());
    lock->setObjectName(QStringLiteral("privacyNoteSymbol"));
    layout->addWidget(lock, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

}  // namespace

GeneralPage::GeneralPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    stackOf(this, 0);
    build();
    // The signals share one type, so a loop can connect them. The receiver is the page, not the
    // body, so the connections outlive a rebuild and are made once.
    for (auto signal : {&AppModel::launchAtLoginChanged, &AppModel::errorsChanged,
                        &AppModel::selectedIDChanged}) {
        connect(&model_, signal, this, &GeneralPage::sync);
    }
}

void GeneralPage::build() {
    // Does nothing on the first build, when body_ is null. Later the old switch, button and error
    // label go with the old body, so build() must reassign their pointers before sync() uses them.
    discard(body_);
    body_ = new QWidget(this);
    QVBoxLayout* page = stackOf(body_, 24);
    page->addWidget(new PageHeading(localizedText("Settings", "应用设置"),
                                    localizedText("Choose how Spendlark runs on this computer.",
                                                  "设置Spendlark在此电脑上的运行方式。")));

    launchSwitch_ = new QCheckBox(localizedText("Launch at login", "登录时启动"));
    launchSwitch_->setObjectName(QStringLiteral("launchAtLoginSwitch"));
    keepIndicatorReadable(launchSwitch_);
    // The switch shows the model's state after the attempt: a refused registration flips it
    // back even though the model's value never changed.
    connect(launchSwitch_, &QCheckBox::clicked, this, [this](bool checked) {
        model_.setLaunchAtLogin(checked);
        sync();
    });
    page->addWidget(
        new BillingSection(localizedText("Startup", "启动行为"), std::nullopt, launchSwitch_));

    auto* privacy = new QWidget;
    QVBoxLayout* privacyLayout = stackOf(privacy, 16);
    privacyLayout->addWidget(privacyNote());
    privacyButton_ = new QPushButton(localizedText("Privacy policy", "隐私政策"));
    privacyButton_->setObjectName(QStringLiteral("privacyPolicyButton"));
    connect(privacyButton_, &QPushButton::clicked, this, [this] { showPrivacyPolicySheet(this); });
    privacyLayout->addWidget(privacyButton_, 0, Qt::AlignLeft);
    page->addWidget(new BillingSection(localizedText("Privacy", "隐私"), std::nullopt, privacy));

    errorLine_ = plainLabel(QString());
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    errorLine_->setWordWrap(true);
    errorLine_->setFont(systemFont(13));
    applyBrandForeground(errorLine_, BrandPalette::dangerColors);
    page->addWidget(errorLine_);
    // Height the pane gives beyond what the parts ask for goes below them.
    page->addStretch(1);

    layout()->addWidget(body_);
    sync();
}

void GeneralPage::sync() {
    // setChecked() does not emit clicked, so copying the state here does not write it back to the
    // model.
    launchSwitch_->setChecked(model_.launchAtLogin());
    // Demo and design preview disable the switch, but a store screenshot overrides both: demo and
    // screenshot together give an enabled switch.
    launchSwitch_->setEnabled(!(model_.demo() || model_.isDesignPreview()) ||
                              model_.isStoreScreenshot());
    const OptionalText error = model_.selectedError();
    errorLine_->setText(error ? QString::fromStdString(*error) : QString());
    errorLine_->setVisible(error.has_value());
}

void GeneralPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) {
        build();
    }
}

}  // namespace spendlark
