/*
 * Lets the user connect Cloudflare accounts in two ways: find them with a pasted token and import
 * the ticked ones, or type one account's name, id and token. A click calls the model, the model's
 * change signals run the sync methods, and these copy its state back into the widgets, so the
 * handlers seldom change widgets directly. A discovery run is tied to a stop source and an
 * identity, and a late ending from an older run is recognised by its identity and ignored.
 * Callbacks handed to the model can outlast the page, so they hold guarded pointers. Typed tokens
 * are copied out only for a model call, and those copies are wiped when the calling method
 * returns.
 */
#include "Spendlark/views/AccountConnection.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/platform/LinkOpener.h"
#include "Spendlark/views/ViewHelpers.h"
#include "core/model/Text.h"
#include "core/model/Wipe.h"

namespace spendlark {

namespace {

// A typed token as UTF-8, with no other copy of it left in freed memory.
std::string tokenText(const QLineEdit* field) {
    // toUtf8 makes a buffer of its own, which is zeroed here once its bytes are in the returned
    // string. That string belongs to the caller, which has to wipe it too; startDiscovery and
    // validateAndSave do so with WipeOnExit.
    QByteArray utf8 = field->text().toUtf8();
    std::string token(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    wipeBytes(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return token;
}

// Empties a token field and zeroes the typed text. The copy taken here shares the field's
// buffer, so zeroing it zeroes the field's own text; setText also drops the edit history,
// which holds the typed characters.
void wipeTokenField(QLineEdit* field) {
    const QString text = field->text();
    // constData does not detach. Calling data() on a shared, non-const string would first make a
    // private copy, and the zeroes would land there instead of in the field's buffer. The length
    // is in bytes: at two bytes per QChar, 40 characters take 80.
    wipeBytes(const_cast<QChar*>(text.constData()),
              static_cast<std::size_t>(text.size()) * sizeof(QChar));
    // This comes after the zeroing, because it makes the field let go of the buffer. For the
    // discovery field the text change also runs syncDiscovery, which then disables the find
    // button.
    field->setText(QString());
}

// Neither base ends in a slash; the paths appended to them begin with one.
const char* const dashboardBase = "https://dash.cloudflare.com";
const char* const documentationBase = "https://developers.cloudflare.com";
// The notes and the input fields share this cap, so their right edges line up in a wide window.
constexpr int noteWidth = 480;

QFont captionFont(QFont::Weight weight = QFont::Normal) {
    return systemFont(10, weight);
}

// Button and check box texts from outside keep an "&" instead of making it a mnemonic.
QString mnemonicSafe(QString text) {
    // "R&D" becomes "R&&D", which Qt draws as "R&D"; a single "&" would vanish and underline the
    // D.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A wrapping plain-text label that may be narrower than its row. Layouts ask a label's
// height for the row's width; this one answers for the width it will really have.
class NoteLabel : public QLabel {
public:
    NoteLabel() {
        // Qt would otherwise guess the format, and a message from the model that looks like markup
        // would be rendered instead of shown as it is.
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }
    int heightForWidth(int width) const override {
        // In a row 700 wide with a cap of 480, the height is worked out for 480. The height for
        // 700 could be a line short and cut off the end of the text.
        return QLabel::heightForWidth(std::min(width, maximumWidth()));
    }
};

// The default is Qt's own "no limit" value, so a note without a cap wraps at the full width of its
// row.
QLabel* cappedNote(const QString& text, int maximumWidth = QWIDGETSIZE_MAX) {
    auto* label = secondaryTextStyle(new NoteLabel);
    label->setText(text);
    label->setMaximumWidth(maximumWidth);
    return label;
}

QHBoxLayout* row(QWidget* owner, int spacing = 8) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The numbered circle of one guided step.
class StepDigit : public QWidget {
public:
    explicit StepDigit(QString digit, QWidget* parent = nullptr)
        : QWidget(parent), digit_(std::move(digit)) {
        // A square, so that the ellipse drawn over the whole rectangle is a circle.
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Colours are read from the palette at each paint, not stored, so changeEvent needs only
        // to ask for a repaint when the appearance changes.
        painter.setBrush(BrandPalette::border());
        painter.drawEllipse(QRectF(rect()));
        painter.setPen(BrandPalette::primaryTextColor());
        painter.setFont(captionFont(QFont::DemiBold));
        painter.drawText(rect(), Qt::AlignCenter, digit_);
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    QString digit_;
};

QWidget* discoveryStep(LocalizedTexts& texts, const QString& digit, const char* english,
                       const char* chinese) {
    auto* step = new QWidget;
    QHBoxLayout* layout = row(step, 6);
    layout->addWidget(new StepDigit(digit));
    QLabel* label = plainLabel(QString());
    // The callback keeps the two pointers, not copies of the text, so both strings must live as
    // long as the registered callback. The callers pass string literals, which do.
    texts.add([label, english, chinese] { label->setText(localizedText(english, chinese)); });
    label->setFont(captionFont());
    applyBrandForeground(label, BrandPalette::primaryTextColors);
    layout->addWidget(label);
    return step;
}

// A text button that looks like a link and opens its address through the link opener.
QPushButton* linkButton(LocalizedTexts& texts, const char* english, const char* chinese,
                        std::function<QUrl()> url) {
    auto* button = new QPushButton;
    texts.add([button, english, chinese] {
        button->setText(mnemonicSafe(localizedText(english, chinese)));
    });
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-decoration: underline; color: "
                       "palette(link); }"
                       "QPushButton:disabled { color: palette(mid); }"));
    // The address is built at each click by calling the function, so callers pass the function
    // itself and not its result.
    QObject::connect(button, &QPushButton::clicked, button, [url] { openLink(url()); });
    return button;
}

}  // namespace

QUrl tokenTemplateURL() {
    // Each value is percent-encoded by hand: QUrlQuery would leave brackets, braces and quotes
    // as they are, which some browsers then mangle.
    const std::pair<const char*, const char*> items[] = {
        {"permissionGroupKeys",
         R"([{"key":"billing","type":"read"},{"key":"account_settings","type":"read"},)"
         R"({"key":"zone","type":"read"}])"},
        {"accountId", "*"},
        {"zoneId", "all"},
        {"name", "Spendlark for Cloudflare"},
    };
    QByteArray query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty()) {
            query += '&';
        }
        // Names go in unencoded, which holds as long as they are plain ASCII words like those in
        // the table.
        query += name;
        query += '=';
        // Colons, commas and asterisks stay readable and the JSON punctuation is encoded: [{"key":
        // becomes %5B%7B%22key%22:, and each space in the name becomes %20.
        query += QUrl::toPercentEncoding(QString::fromUtf8(value), ":,*");
    }
    // The query is already encoded, so it is parsed as such; a plain QUrl constructor would use
    // tolerant parsing. In strict mode a malformed address gives an invalid URL instead of a
    // silently repaired one.
    return QUrl::fromEncoded(QByteArray(dashboardBase) + "/profile/api-tokens?" + query,
                             QUrl::StrictMode);
}

QUrl accountIDDocumentationURL() {
    return QUrl(QString::fromLatin1(documentationBase) +
                QStringLiteral("/fundamentals/account/find-account-and-zone-ids/"));
}

// Both halves of the form must be built before the model's signals are connected and the first
// syncs run, since the sync methods use their widgets without checking for null.
AccountConnection::AccountConnection(AppModel& model, std::function<void()> scrollToManual,
                                     QWidget* parent)
    : QWidget(parent), model_(model), scrollToManual_(std::move(scrollToManual)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    if (model_.demo() && !model_.isStoreScreenshot()) {
        QLabel* note = cappedNote(QString(), noteWidth);
        texts_.add([note] {
            note->setText(localizedText(
                "Demo mode uses sample data and does not access accounts, the keyring or "
                "notifications.",
                "演示模式使用示例数据，不访问真实账户、密钥环或通知。 "));
        });
        layout->addWidget(note);
    }

    steps_ = makeDiscoverySteps();
    // Disabling the container keeps all its children disabled, even when a sync method enables one
    // of them, so the sync methods need no demo check of their own.
    steps_->setDisabled(connectionDisabled());
    layout->addWidget(steps_);

    // The form exists from the start so that Edit can fill it before it is first shown.
    manualForm_ = makeManualSetupForm();
    manualForm_->setParent(this);
    // The group's callback returns this same form instead of building a new one. Until the group
    // places it, the form is a child of the page in no layout, and if shown it would be drawn over
    // the page's top left corner.
    manualForm_->hide();
    manualGroup_ = new DisclosureGroup(QString(), [this] { return manualForm_; });
    texts_.add([group = manualGroup_] {
        const QString label = localizedText("Advanced manual setup", "高级手动配置");
        group->button()->setText(mnemonicSafe(label));
        // The accessible name takes the label without doubled ampersands, since it is not parsed
        // for mnemonics.
        group->button()->setAccessibleName(label);
    });
    manualGroup_->setObjectName(QStringLiteral("manual-setup"));
    manualGroup_->setDisabled(connectionDisabled());
    layout->addWidget(manualGroup_);

    connect(&model_, &AppModel::discoveringChanged, this, &AccountConnection::syncDiscovery);
    connect(&model_, &AppModel::importingChanged, this, &AccountConnection::syncDiscovery);
    connect(&model_, &AppModel::discoveryMessageChanged, this, &AccountConnection::syncDiscovery);
    connect(&model_, &AppModel::discoveredAccountsChanged, this, [this] {
        // Rows come first: syncDiscovery fills and ticks them by index and shows the list, and
        // only a shown list can be scrolled to.
        rebuildDiscoveredRows();
        syncDiscovery();
        // The found list can push its buttons below the pane's edge; bring them up.
        if (!model_.discoveredAccounts().empty()) {
            revealInScrollArea(addSelectedButton_->parentWidget());
        }
    });
    connect(&model_, &AppModel::selectedDiscoveredIDsChanged, this,
            &AccountConnection::syncDiscoveredRows);
    // An account that has just been added turns its found row into a disabled "already added" one.
    connect(&model_, &AppModel::accountsChanged, this, &AccountConnection::syncDiscoveredRows);
    connect(&model_, &AppModel::savingChanged, this, &AccountConnection::syncSaveButton);
    connect(&model_, &AppModel::loadingIDsChanged, this, &AccountConnection::syncSaveButton);
    connect(&model_, &AppModel::selectedIDChanged, this, &AccountConnection::syncSaveButton);

    // The signals report only later changes, so the model's present state is copied in once here.
    // The rows must exist before syncDiscovery, which gives up on filling them when their number
    // differs from the found accounts.
    rebuildDiscoveredRows();
    syncDiscovery();
    syncSaveButton();
}

AccountConnection::~AccountConnection() {
    // A run still held when the page goes away is abandoned, as leaving the page does.
    if (discoveryTask_) {
        // This only asks the run to stop. Its ending may still arrive later, but the guarded
        // pointer it holds is null by then, so it touches nothing.
        discoveryTask_->request_stop();
    }
}

bool AccountConnection::connectionDisabled() const {
    // Demo mode for store screenshots leaves the form enabled, so that it looks as it does in
    // normal use.
    return model_.demo() && !model_.isStoreScreenshot();
}

// Builds the widgets from top to bottom and leaves their texts to the one callback at the end, so
// that a language change can set them again. What is visible or enabled at a given moment is left
// to syncDiscovery.
QWidget* AccountConnection::makeDiscoverySteps() {
    auto* steps = new QWidget;
    auto* layout = new QVBoxLayout(steps);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* stepsRow = new QWidget;
    QHBoxLayout* stepsLayout = row(stepsRow, 20);
    stepsLayout->addWidget(discoveryStep(texts_, QStringLiteral("1"), "Create token", "创建令牌"));
    stepsLayout->addWidget(discoveryStep(texts_, QStringLiteral("2"), "Paste token", "粘贴令牌"));
    stepsLayout->addWidget(
        discoveryStep(texts_, QStringLiteral("3"), "Select accounts", "选择账户"));
    stepsLayout->addStretch(1);
    layout->addWidget(stepsRow);

    auto* create = new QPushButton;
    create->setObjectName(QStringLiteral("createToken"));
    create->setIcon(symbolIcon(Symbol::externalLink, BrandPalette::inkColors));
    create->setFont(systemFont(13, QFont::DemiBold));
    create->setCursor(Qt::PointingHandCursor);
    create->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Orange and ink are the same in both appearances, so a fixed style sheet follows them.
    create->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 7px;"
                       " padding: 8px 14px; }"
                       "QPushButton:pressed { background: %3; }"
                       "QPushButton:disabled { background: %4; color: %5; }")
            .arg(BrandPalette::brandOrange().name(), BrandPalette::ink().name(),
                 BrandPalette::brandOrange().darker(115).name(),
                 BrandPalette::brandOrange().lighter(140).name(),
                 BrandPalette::ink().lighter(250).name()));
    connect(create, &QPushButton::clicked, this, &AccountConnection::openTokenTemplate);
    layout->addWidget(create, 0, Qt::AlignLeft);

    QLabel* permissions = cappedNote(QString(), noteWidth);
    layout->addWidget(permissions);

    auto* tokenRow = new QWidget;
    QHBoxLayout* tokenLayout = row(tokenRow);
    discoveryToken_ = new QLineEdit;
    discoveryToken_->setObjectName(QStringLiteral("discoveryToken"));
    discoveryToken_->setEchoMode(QLineEdit::Password);
    discoveryToken_->setMaximumWidth(noteWidth);
    findButton_ = new QPushButton;
    findButton_->setObjectName(QStringLiteral("findAccounts"));
    connect(findButton_, &QPushButton::clicked, this, &AccountConnection::startDiscovery);
    // Every edit runs the sync again, so Find becomes available with the first character that is
    // not blank, provided no run is under way.
    connect(discoveryToken_, &QLineEdit::textChanged, this, &AccountConnection::syncDiscovery);
    // Return after pasting a token does what the button beside it does, when it may.
    connect(discoveryToken_, &QLineEdit::returnPressed, this, [this] {
        // Without this check Return could start a second run during the first, and startDiscovery
        // would replace the first one's handle without stopping it.
        if (!findButton_->isHidden() && findButton_->isEnabled()) {
            startDiscovery();
        }
    });
    keepPlaceholderReadable(discoveryToken_);
    tokenLayout->addWidget(discoveryToken_, 1);
    tokenLayout->addWidget(findButton_);
    tokenLayout->addStretch(0);
    layout->addWidget(tokenRow);

    auto* keyringRow = new QWidget;
    QHBoxLayout* keyringLayout = row(keyringRow, 6);
    QLabel* keyring = cappedNote(QString());
    // The symbol is as tall as one line of the note and sits at the top, so it stays beside the
    // first line when the note wraps.
    QWidget* lock = symbolView(symbolIcon(Symbol::lock, BrandPalette::secondaryTextColors),
                               keyring->fontMetrics().height());
    lock->setObjectName(QStringLiteral("keyringNoteSymbol"));
    keyringLayout->addWidget(lock, 0, Qt::AlignTop);
    keyringLayout->addWidget(keyring, 1);
    layout->addWidget(keyringRow);

    // Heading, rows and buttons share this container, so syncDiscovery shows or hides them with
    // one call.
    discovered_ = new QWidget;
    discovered_->setObjectName(QStringLiteral("discoveredAccounts"));
    auto* discoveredLayout = new QVBoxLayout(discovered_);
    discoveredLayout->setContentsMargins(0, 0, 0, 0);
    discoveredLayout->setSpacing(8);
    QLabel* heading = plainLabel(QString());
    heading->setFont(systemFont(13, QFont::DemiBold));
    applyBrandForeground(heading, BrandPalette::primaryTextColors);
    discoveredLayout->addWidget(heading);
    discoveredRows_ = new QVBoxLayout;
    discoveredRows_->setSpacing(6);
    discoveredLayout->addLayout(discoveredRows_);
    auto* discoveredButtons = new QWidget;
    QHBoxLayout* buttonsLayout = row(discoveredButtons);
    addSelectedButton_ = new QPushButton;
    addSelectedButton_->setObjectName(QStringLiteral("addSelected"));
    connect(addSelectedButton_, &QPushButton::clicked, this,
            &AccountConnection::addSelectedAccounts);
    auto* cancelFound = new QPushButton;
    cancelFound->setObjectName(QStringLiteral("cancelDiscovered"));
    connect(cancelFound, &QPushButton::clicked, this, &AccountConnection::cancelDiscovery);
    buttonsLayout->addWidget(addSelectedButton_);
    buttonsLayout->addWidget(cancelFound);
    buttonsLayout->addStretch(1);
    discoveredLayout->addWidget(discoveredButtons);
    layout->addWidget(discovered_);

    progressRow_ = new QWidget;
    progressRow_->setObjectName(QStringLiteral("discoveryProgress"));
    QHBoxLayout* progressLayout = row(progressRow_);
    auto* progress = new QProgressBar;
    // An empty range makes Qt show a busy bar; the page has no percentage to display.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(80, 8);
    cancelRunning_ = new QPushButton;
    cancelRunning_->setObjectName(QStringLiteral("cancelDiscovery"));
    connect(cancelRunning_, &QPushButton::clicked, this, &AccountConnection::cancelDiscovery);
    progressLayout->addWidget(progress);
    progressLayout->addWidget(cancelRunning_);
    progressLayout->addStretch(1);
    layout->addWidget(progressRow_);

    discoveryMessage_ = cappedNote(QString());
    discoveryMessage_->setObjectName(QStringLiteral("discoveryMessage"));
    layout->addWidget(discoveryMessage_);

    // Local widget pointers are copied into the callback, which is sound because these widgets are
    // not deleted while the page lives. The found rows are, so they are not registered here.
    texts_.add([=, this] {
        create->setText(localizedText("Create read-only token", "创建只读令牌"));
        create->setToolTip(
            localizedText("Opens Cloudflare in your browser", "在浏览器中打开 Cloudflare"));
        permissions->setText(localizedText(
            "Confirm Account Settings Read, Billing Read and Zone Read; narrow the scope as "
            "needed.",
            "请确认 Account Settings Read、Billing Read 和 Zone Read，并按需缩小授权范围。 "));
        discoveryToken_->setPlaceholderText(
            localizedText("Cloudflare API token", "粘贴 Cloudflare API 令牌"));
        findButton_->setText(localizedText("Find accounts", "读取账户"));
        keyring->setText(
            localizedText("Token is stored in the system keyring.", "令牌仅存于系统密钥环。"));
        heading->setText(localizedText("Select accounts to add", "选择要添加的账户"));
        addSelectedButton_->setText(localizedText("Add selected accounts", "添加所选账户"));
        cancelFound->setText(localizedText("Cancel", "取消"));
        cancelRunning_->setText(localizedText("Cancel", "取消"));
    });
    return steps;
}

// Builds the form without showing it. Its fields have to exist at once, because prefillManualSetup
// may write to them before the group is first opened.
QWidget* AccountConnection::makeManualSetupForm() {
    auto* form = new QWidget;
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(10);

    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("manualName"));
    accountID_ = new QLineEdit;
    accountID_->setObjectName(QStringLiteral("manualAccountID"));
    token_ = new QLineEdit;
    token_->setObjectName(QStringLiteral("manualToken"));
    token_->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {name_, accountID_, token_}) {
        field->setMaximumWidth(noteWidth);
        keepPlaceholderReadable(field);
        layout->addWidget(field);
    }

    QLabel* permissions = cappedNote(QString());
    layout->addWidget(permissions);

    auto* links = new QWidget;
    QHBoxLayout* linksLayout = row(links, 16);
    QPushButton* createLink =
        linkButton(texts_, "Create API token", "创建 API 令牌", tokenTemplateURL);
    createLink->setObjectName(QStringLiteral("createTokenLink"));
    QPushButton* docsLink =
        linkButton(texts_, "Find account ID", "查找账户 ID", accountIDDocumentationURL);
    docsLink->setObjectName(QStringLiteral("findAccountIDLink"));
    linksLayout->addWidget(createLink);
    linksLayout->addWidget(docsLink);
    linksLayout->addStretch(1);
    layout->addWidget(links);

    saveButton_ = new QPushButton;
    saveButton_->setObjectName(QStringLiteral("validateAndSave"));
    connect(saveButton_, &QPushButton::clicked, this, &AccountConnection::validateAndSave);
    layout->addWidget(saveButton_, 0, Qt::AlignLeft);

    texts_.add([=, this] {
        name_->setPlaceholderText(localizedText("Account name", "账户名称"));
        accountID_->setPlaceholderText(localizedText("Account ID", "账户 ID"));
        token_->setPlaceholderText(localizedText("API token", "API 令牌"));
        permissions->setText(
            localizedText("Use Account > Billing > Read and Zone > Zone > Read.",
                          "使用 Account > Billing > Read 和 Zone > Zone > Read。 "));
        saveButton_->setText(localizedText("Validate and save", "验证并保存"));
    });
    return form;
}

void AccountConnection::retranslate() {
    texts_.applyAll();
    // Found rows come and go with each discovery, so they have no callback in texts_, which would
    // be left with dangling labels. Their "already added" suffix is renewed here instead.
    syncDiscoveredRows();
}

bool AccountConnection::manualExpanded() const {
    return manualGroup_->isExpanded();
}

// Derives the state of the whole discovery half from the model and the token field. Idle: the
// field and Find are shown. Discovering: the field is locked and the progress row has its Cancel.
// Found: the list replaces Find. Importing: list and progress bar are both shown.
void AccountConnection::syncDiscovery() {
    const bool running = model_.discovering() || model_.importing();
    const bool found = !model_.discoveredAccounts().empty();
    // The field is also locked while results are listed, so the token in it stays the one that
    // found them.
    setEnabledKeepingPlace(discoveryToken_, !running && !found);
    findButton_->setVisible(!found);
    // Blanks alone do not count as a token: three spaces trim to nothing and leave the button
    // disabled.
    setEnabledKeepingPlace(findButton_,
                           !running && !trimmed(discoveryToken_->text().toStdString()).empty());
    discovered_->setVisible(found);
    progressRow_->setVisible(running);
    // An import runs with the found list shown, whose own Cancel stays beside its button.
    cancelRunning_->setVisible(!found);
    const auto& message = model_.discoveryMessage();
    discoveryMessage_->setText(message ? QString::fromStdString(*message) : QString());
    discoveryMessage_->setVisible(message.has_value());
    syncDiscoveredRows();
}

// Replaces all rows with new ones that have no id text or tick yet; a call to syncDiscoveredRows
// has to follow, as it does in both places that call this.
void AccountConnection::rebuildDiscoveredRows() {
    for (QCheckBox* check : discoveredChecks_) {
        // Deletion waits for the event loop, so a rebuild triggered from within a row's own signal
        // does not destroy the sender while it is still in use.
        check->parentWidget()->deleteLater();
    }
    discoveredChecks_.clear();
    discoveredIDs_.clear();
    while (QLayoutItem* item = discoveredRows_->takeAt(0)) {
        if (item->widget() != nullptr) {
            // The old row lives on until its deferred deletion and would otherwise be painted
            // among the new ones.
            item->widget()->hide();
        }
        // Deleting the layout item does not delete its widget, which deleteLater already takes
        // care of.
        delete item;
    }
    for (const auto& account : model_.discoveredAccounts()) {
        auto* entry = new QWidget;
        entry->setProperty("accountID", QString::fromStdString(account.id));
        auto* entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(2);
        auto* check = new ElidedCheckBox(QString::fromStdString(account.name));
        check->setObjectName(QStringLiteral("discoveredName"));
        // A copy, because the click handler outlives this loop and the model may replace its list
        // while the row still exists.
        const std::string id = account.id;
        // clicked reports the user's action and not setChecked, so syncDiscoveredRows can set a
        // box without the change going back to the model.
        connect(check, &QCheckBox::clicked, this, [this, id](bool on) {
            IDSet ids = model_.selectedDiscoveredIDs();
            if (on) {
                ids.insert(id);
            } else {
                ids.erase(id);
            }
            // The whole edited set is handed back, and the resulting signal brings boxes and
            // buttons in line with what the model accepted.
            model_.setSelectedDiscoveredIDs(std::move(ids));
        });
        QLabel* idLine = plainLabel(QString());
        idLine->setFont(captionFont());
        applyBrandForeground(idLine, BrandPalette::secondaryTextColors);
        // Under the check box's text, not under its indicator: the style's indicator width and
        // spacing, which stay the same whatever script the name is in.
        QStyleOptionButton option;
        option.initFrom(check);
        const QStyle* style = check->style();
        // With an indicator 16 wide and a spacing of 6, the id is indented by 22.
        idLine->setIndent(style->pixelMetric(QStyle::PM_IndicatorWidth, &option, check) +
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, check));
        entryLayout->addWidget(check);
        entryLayout->addWidget(idLine);
        discoveredRows_->addWidget(entry);
        // Both vectors grow together and in the model's order, so index i means the same account
        // in each of them and in discoveredAccounts().
        discoveredChecks_.push_back(check);
        discoveredIDs_.push_back(idLine);
    }
}

void AccountConnection::syncDiscoveredRows() {
    const auto& found = model_.discoveredAccounts();
    // The counts differ when another signal arrives after the model's list has changed but before
    // the rows are rebuilt. With three accounts and two rows, index 2 would read past the vectors.
    // The rebuild runs its own sync afterwards.
    if (found.size() != discoveredChecks_.size()) {
        return;
    }
    const auto& ticked = model_.selectedDiscoveredIDs();
    const auto& listed = model_.accounts();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string& id = found[i].id;
        const bool added = std::any_of(listed.begin(), listed.end(),
                                       [&id](const AccountProfile& a) { return a.id == id; });
        QString idText = isolatedText(singleLineText(QString::fromStdString(id)));
        if (added) {
            idText += localizedText(" (already added)", "（已添加）");
        }
        discoveredIDs_[i]->setText(idText);
        discoveredChecks_[i]->setChecked(ticked.contains(id));
        // An account already listed cannot be ticked, and during an import no tick can change.
        setEnabledKeepingPlace(discoveredChecks_[i], !added && !model_.importing());
    }
    // This goes by the model's set and not by the boxes, so it agrees with what an import would
    // take.
    setEnabledKeepingPlace(addSelectedButton_, !model_.importing() && !ticked.empty());
}

void AccountConnection::syncSaveButton() {
    setEnabledKeepingPlace(saveButton_, !model_.isBusy());
}

void AccountConnection::openTokenTemplate() {
    // Tests demo mode alone, unlike connectionDisabled: in a store screenshot the button looks
    // usable but opens nothing.
    if (model_.demo()) {
        return;
    }
    openLink(tokenTemplateURL());
}

void AccountConnection::startDiscovery() {
    const QUuid runID = QUuid::createUuid();
    // Stored before the model is called, so the comparison in the ending holds however early that
    // ending comes.
    discoveryTaskID_ = runID;
    // A handle stored before is replaced, not cancelled: the button is disabled while one runs.
    std::stop_source task;
    // Copies of a stop source share one stop state, so a request through the stored copy reaches
    // the token passed to the model below.
    discoveryTask_ = task;
    QPointer<AccountConnection> self(this);
    std::string token = tokenText(discoveryToken_);
    // Declared after the string, so it is destroyed first and wipes the bytes while they still
    // exist.
    const WipeOnExit wipeToken(token);
    model_.discoverAccounts(
        token,
        [self, runID] {
            // A newer run, or a cancellation, owns the handle now.
            if (self && self->discoveryTaskID_ == runID) {
                // Only lets go of the handle; the run is over, so there is nothing to stop.
                self->discoveryTask_.reset();
            }
        },
        task.get_token());
}

void AccountConnection::cancelDiscovery() {
    // Cancel also ends an import that waits for the keyring: what it has not added yet, it
    // never adds.
    model_.abandonImport();
    resetDiscovery();
}

void AccountConnection::resetDiscovery() {
    // The new identity belongs to no run and must come first. request_stop runs registered stop
    // callbacks at once, and an ending reached that way would otherwise reset the handle while it
    // is in use. A later one is ignored too: if run A is cancelled and run C started, A's ending
    // finds C's identity and leaves C's handle alone.
    discoveryTaskID_ = QUuid::createUuid();
    if (discoveryTask_) {
        discoveryTask_->request_stop();
    }
    // Dropped without waiting for the run to end, so hasDiscoveryTask() is false as soon as this
    // returns.
    discoveryTask_.reset();
    model_.resetDiscovery();
    wipeTokenField(discoveryToken_);
}

void AccountConnection::addSelectedAccounts() {
    // The token field empties once every token is stored.
    QPointer<QLineEdit> token = discoveryToken_;
    // The import can outlast the page, so the field is held by a guarded pointer. After an
    // incomplete import the token stays in place for another try.
    model_.importDiscoveredAccounts([token](bool complete) {
        if (complete && token) {
            wipeTokenField(token);
        }
    });
}

// Hands the typed account to the model and clears the form only when the model's state shows that
// it was saved. After anything else the input stays, so the user can correct it.
void AccountConnection::validateAndSave() {
    const std::string name = name_->text().toStdString();
    const std::string id = accountID_->text().toStdString();
    // " ABC123 " becomes "abc123". The model gets the id as typed; this form serves to find the
    // account in the model's lists afterwards, so it must match the way the model normalises ids.
    const std::string normalizedID = lowercased(trimmed(id));

    // The model reports a save only through its state: a saved account is listed under the
    // typed name, selected, free of an error text and given a fresh snapshot. A stale ending
    // sets no snapshot, so the snapshot change tells it from a save.
    auto snapshotSet = std::make_shared<bool>(false);
    // Connected before addAccount is called, so no snapshot change is missed. The handle is shared
    // because the ending, which may run after this method has returned, needs it to disconnect.
    auto watch = std::make_shared<QMetaObject::Connection>(
        connect(&model_, &AppModel::snapshotsChanged, this, [this, snapshotSet, normalizedID] {
            if (model_.snapshots().contains(normalizedID)) {
                *snapshotSet = true;
            }
        }));
    QPointer<AccountConnection> self(this);
    // The model keeps what it needs; this copy goes once it is handed over.
    std::string token = tokenText(token_);
    const WipeOnExit wipeToken(token);
    model_.addAccount(name, id, token, [self, watch, snapshotSet, name, normalizedID] {
        // Disconnected before anything can return early, as the watch serves one save only;
        // otherwise each click would leave another handler on the model.
        QObject::disconnect(*watch);
        if (!self) {
            return;
        }
        AppModel& model = self->model_;
        const auto& accounts = model.accounts();
        // The id alone proves nothing when an existing account is being edited, since it is listed
        // already; the name has to match as well.
        const bool listed = std::any_of(
            accounts.begin(), accounts.end(),
            [&](const AccountProfile& a) { return a.id == normalizedID && a.name == name; });
        const bool saved =
            *snapshotSet && listed && model.selectedID() == normalizedID && !model.selectedError();
        if (!saved) {
            return;
        }
        self->name_->clear();
        self->accountID_->clear();
        wipeTokenField(self->token_);
        self->manualGroup_->setExpanded(false);
    });
}

void AccountConnection::prefillManualSetup(const AccountProfile& account) {
    name_->setText(QString::fromStdString(account.name));
    accountID_->setText(QString::fromStdString(account.id));
    // The profile supplies only name and id here, so the token has to be typed again, and one left
    // over from another account must not be saved with this one.
    wipeTokenField(token_);
    manualGroup_->setExpanded(true);
    // After the current event (the menu's) is handled, as the layout has taken the form in.
    QTimer::singleShot(0, this, [this] {
        // An empty std::function throws when called, so the page also works without a scroll
        // callback. Scrolling comes before focusing, so the name field is in view when it gets the
        // cursor.
        if (scrollToManual_) {
            scrollToManual_();
        }
        name_->setFocus(Qt::OtherFocusReason);
    });
}

// Unlike cancelDiscovery this does not call abandonImport, so leaving the page is not the same as
// pressing Cancel during an import.
void AccountConnection::pageDisappeared() {
    resetDiscovery();
    wipeTokenField(token_);
}

}  // namespace spendlark
