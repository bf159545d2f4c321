/*
 * Builds the accounts screen: a list of connected accounts with status pills and action menus,
 * notices about settings storage and stray tokens, and the form for connecting an account. Model
 * signals lead to the sync methods, which go through applyRow to work out a row's state and hand
 * it to AccountRow::apply; rows hold no model pointer and send menu choices back through
 * callbacks. The page keeps its rows in a map by account id, beside a set of ids being removed and
 * a two-way index of rows shown as fresh. That index lets a row turn stale when time passes
 * without a change to its snapshot. The constructor must make the widgets before it calls
 * retranslate, which fills in their texts and creates the first rows.
 */
#include "Spendlark/views/AccountsPage.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/AccountConnection.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/ViewHelpers.h"
#include "core/calc/Freshness.h"

namespace spendlark {

namespace {

QFont captionFont() {
    return systemFont(10);
}

// The first user-perceived character of a text.
QString firstCharacter(const QString& text) {
    // Empty text has no character to cut, so the badge is then painted without an initial.
    if (text.isEmpty()) {
        return {};
    }
    // A grapheme can span several UTF-16 units: for "e" followed by a combining accent the first
    // boundary is 2, so both units are kept. Cutting at one unit could also split a surrogate
    // pair.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    // toNextBoundary gives -1 when it finds no boundary; the text is not empty here, so one unit
    // is then taken instead.
    return text.left(end > 0 ? end : 1);
}

// The account's initial on a rounded square: orange for the current account.
class AccountBadge : public QWidget {
public:
    explicit AccountBadge(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(38, 38); }

    // Rows are applied again on many model signals, so unchanged values return early and cost no
    // repaint.
    void set(const QString& initial, bool current) {
        if (initial == initial_ && current == current_) {
            return;
        }
        initial_ = initial;
        current_ = current;
        update();
    }
    const QString& initial() const { return initial_; }
    bool current() const { return current_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 9, 9);
        painter.fillPath(path, current_ ? BrandPalette::brandOrange() : BrandPalette::border());
        painter.setPen(current_ ? BrandPalette::ink() : BrandPalette::primaryTextColor());
        painter.setFont(systemFont(13, QFont::DemiBold));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, initial_);
    }
    // paintEvent asks BrandPalette for its colours while painting, so a repaint is enough to
    // follow a change of appearance.
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    QString initial_;
    bool current_ = false;
};

// The badge repeats the name beside it, so assistive technology skips it.
class HiddenAccessible : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        // The other state flags stay as Qt computes them; this one marks the badge as not there
        // for a screen reader.
        state.invisible = true;
        return state;
    }
    // Name, description and the other text kinds come back empty, so the initial is not read out
    // before the account name.
    QString text(QAccessible::Text) const override { return {}; }
};

// Qt offers accessible objects to this factory, and a null result passes the object on to the next
// factory or to Qt's own handling. The badge is recognised by its object name, as AccountBadge has
// no Q_OBJECT macro and so reports the class name of QWidget. The name must match the one set in
// the AccountRow constructor, or the badge is announced again.
QAccessibleInterface* badgeAccessible(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget != nullptr && widget->objectName() == QLatin1String("accountBadge")) {
        return new HiddenAccessible(widget);
    }
    return nullptr;
}

// The row's action button: three dots, borderless, no menu arrow.
class ActionsButton : public QToolButton {
public:
    explicit ActionsButton(QWidget* parent = nullptr) : QToolButton(parent) {
        setAutoRaise(true);
        setFixedSize(24, 24);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        // With text, icon and the menu flag taken out, the style paints just the button's
        // background for its hover, pressed and focus states. The dots are then drawn on top.
        option.text.clear();
        option.icon = QIcon();
        option.features &= ~QStyleOptionToolButton::HasMenu;
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                         QPalette::ButtonText));
        // The centre is taken from a QRectF because QRect rounds: for 24 pixels it would give 11
        // instead of 12 and shift the dots.
        const QPointF centre = QRectF(rect()).center();
        // On the 24-pixel button the dots are centred at x = 6.5, 12 and 17.5. With a radius of
        // 1.6 they reach from 4.9 to 19.1, inside the button.
        for (int i = -1; i <= 1; ++i) {
            painter.drawEllipse(centre + QPointF(i * 5.5, 0), 1.6, 1.6);
        }
    }
};

// A 1-pixel line in the border colour.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), BrandPalette::border());
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }
};

// What a status pill shows. The tone has no default value, so whoever fills a row's state must set
// both fields, as the branches of applyRow do.
struct PillState {
    QString text;
    StatusTone tone;
};

}  // namespace

// One connected account: badge, name and id, status pill and the actions menu. Rows are kept
// per account id and brought up to date in place, so focus and an open menu survive a refresh.
class AccountRow : public QWidget {
public:
    // Everything a row displays, worked out beforehand by AccountsPage::applyRow. The row keeps
    // the last one applied, and syncRow reads the account back from it.
    struct State {
        AccountProfile account;
        QString displayName;
        bool current = false;
        PillState pill;
        bool editEnabled = true;
    };
    // The row calls these without testing them, and calling an empty std::function throws, so all
    // three must be set.
    struct Actions {
        std::function<void(const AccountProfile&)> edit;
        std::function<void(const AccountProfile&)> makeCurrent;
        std::function<void(const AccountProfile&)> remove;
    };

    // Builds the widgets without their texts. apply has to run once before the row is shown, as it
    // sets the labels and menu entries and creates both pills.
    explicit AccountRow(Actions actions, QWidget* parent = nullptr)
        : QWidget(parent), actions_(std::move(actions)) {
        setObjectName(QStringLiteral("accountRow"));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(8);

        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        badge_ = new AccountBadge;
        badge_->setObjectName(QStringLiteral("accountBadge"));
        line->addWidget(badge_, 0, Qt::AlignVCenter);

        auto* titles = new QVBoxLayout;
        titles->setSpacing(3);
        nameLine_ = new QHBoxLayout;
        nameLine_->setSpacing(8);
        name_ = new ElidedLabel;
        name_->setObjectName(QStringLiteral("accountName"));
        name_->setFont(systemFont(13, QFont::DemiBold));
        applyBrandForeground(name_, BrandPalette::primaryTextColors);
        nameLine_->addWidget(name_, 0);
        nameLine_->addStretch(1);
        titles->addLayout(nameLine_);
        id_ = new QLabel;
        id_->setObjectName(QStringLiteral("accountIDLine"));
        id_->setTextFormat(Qt::PlainText);
        id_->setFont(captionFont());
        applyBrandForeground(id_, BrandPalette::secondaryTextColors);
        titles->addWidget(id_);
        line->addLayout(titles, 1);

        // A layout of its own keeps the pill's place between the titles and the button while apply
        // deletes and remakes the pill.
        pillSlot_ = new QHBoxLayout;
        pillSlot_->setContentsMargins(0, 0, 0, 0);
        line->addLayout(pillSlot_);

        menuButton_ = new ActionsButton;
        menuButton_->setObjectName(QStringLiteral("accountActions"));
        line->addWidget(menuButton_, 0, Qt::AlignVCenter);
        outer->addLayout(line);

        divider_ = new Divider;
        divider_->setObjectName(QStringLiteral("accountDivider"));
        outer->addWidget(divider_);

        // The menu is a child of the row, so it goes away with the row when that is deleted.
        menu_ = new QMenu(this);
        editAction_ = menu_->addAction(QString());
        currentAction_ = menu_->addAction(QString());
        removeAction_ = menu_->addAction(QString());
        // Each action works on the row's account as it is when the action is chosen.
        connect(editAction_, &QAction::triggered, this, [this] { actions_.edit(state_.account); });
        connect(currentAction_, &QAction::triggered, this,
                [this] { actions_.makeCurrent(state_.account); });
        connect(removeAction_, &QAction::triggered, this,
                [this] { actions_.remove(state_.account); });
        // A popup rather than exec: no nested loop holds the row while the menu is open, so
        // the model may drop the row meanwhile.
        connect(menuButton_, &QToolButton::clicked, this, [this] {
            // The button's lower left corner in screen coordinates, so the menu opens just below
            // the button.
            menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
        });
    }

    const State& state() const { return state_; }
    QMenu* menu() const { return menu_; }
    // Where the keyboard focus goes when a neighbouring row goes away.
    QWidget* focusTarget() const { return menuButton_; }

    // Brings the widgets in line with the new state and stores it. Widgets are reused, except for
    // a pill whose text or tone changed, so the button keeps the focus and an open menu stays
    // open.
    void apply(State state) {
        setProperty("accountID", QString::fromStdString(state.account.id));
        // The name is made a single trimmed line first; otherwise a leading space or line break
        // could be taken as the initial.
        badge_->set(firstCharacter(singleLineText(state.displayName).trimmed()).toUpper(),
                    state.current);
        name_->setRemoteText(state.displayName);
        name_->setAccessibleName(state.displayName);
        // Texts of the language now in use: a language change applies every row again.
        const QString current = localizedText("Current", "当前账户");
        // The pill is made anew when its text differs, as on the first call and after a change of
        // language. Otherwise the existing one is kept and just shown or hidden.
        if (currentPill_ == nullptr || currentPill_->text() != current) {
            delete currentPill_;
            currentPill_ = new StatusPill(current, StatusTone::neutral);
            currentPill_->setObjectName(QStringLiteral("currentPill"));
            // Index 1 lies between the name at 0 and the stretch, so the pill sits right after the
            // name. Deleting the old pill also took it out of the layout, which leaves that index
            // correct.
            nameLine_->insertWidget(1, currentPill_, 0, Qt::AlignVCenter);
        }
        currentPill_->setVisible(state.current);
        editAction_->setText(localizedText("Edit", "编辑"));
        currentAction_->setText(localizedText("Make current", "设为当前"));
        removeAction_->setText(localizedText("Remove", "移除"));
        // The sample's line is the program's own text and is shown as it is. A real id comes from
        // outside, so it is put on one line and isolated from the text around it.
        id_->setText(state.account.source == AccountSource::sample
                         ? shortAccountID(state.account)
                         : isolatedText(singleLineText(shortAccountID(state.account))));
        // The visible line may have its middle cut out, so assistive technology gets the whole id.
        id_->setAccessibleName(state.account.source == AccountSource::sample
                                   ? localizedText("Local sample, no Cloudflare account ID",
                                                   "本地示例，无 Cloudflare 账户 ID")
                                   : localizedText("Account ID ", "账户 ID ") +
                                         QString::fromStdString(state.account.id));
        if (pill_ == nullptr || pill_->text() != state.pill.text ||
            pill_->tone() != state.pill.tone) {
            delete pill_;
            pill_ = new StatusPill(state.pill.text, state.pill.tone);
            pill_->setObjectName(QStringLiteral("statusPill"));
            pillSlot_->addWidget(pill_, 0, Qt::AlignVCenter);
        }
        menuButton_->setAccessibleName(localizedText("Actions for ", "账户操作：") +
                                       state.displayName);
        // The menu entries are switched even while the menu is open, so an open menu follows the
        // model too.
        editAction_->setEnabled(state.editEnabled);
        currentAction_->setEnabled(!state.current);
        // Moved last, because the lines above still read from state. From here on the menu actions
        // pass on the new account.
        state_ = std::move(state);
    }

    void setDividerVisible(bool visible) { divider_->setVisible(visible); }

private:
    Actions actions_;
    State state_;
    // The widgets belong to Qt's parent tree, so these pointers are not deleted by the row, apart
    // from the pills that apply replaces. Both pills are null until the first apply.
    AccountBadge* badge_ = nullptr;
    QHBoxLayout* nameLine_ = nullptr;
    ElidedLabel* name_ = nullptr;
    StatusPill* currentPill_ = nullptr;
    QLabel* id_ = nullptr;
    QHBoxLayout* pillSlot_ = nullptr;
    StatusPill* pill_ = nullptr;
    ActionsButton* menuButton_ = nullptr;
    Divider* divider_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* editAction_ = nullptr;
    QAction* currentAction_ = nullptr;
    QAction* removeAction_ = nullptr;
};

// The first matching cause wins. An account that has a complete snapshot but an error message is
// shown as error, since the error is tested before the snapshot is looked at. A null snapshot is
// allowed and means that there are no figures yet.
AccountDisplayStatus accountDisplayStatus(bool demo, bool busy,
                                          const std::optional<std::string>& error,
                                          const BillingSnapshot* snapshot, Instant now) {
    if (demo || busy) {
        // Demo wins over busy, so a demo account does not switch to checking.
        return demo ? AccountDisplayStatus::demo : AccountDisplayStatus::checking;
    }
    if (error) {
        return AccountDisplayStatus::error;
    }
    if (snapshot == nullptr) {
        return AccountDisplayStatus::unchecked;
    }
    // Age is tested before completeness, so an old partial snapshot counts as stale. Available and
    // partial therefore both imply a snapshot that is present and not stale, which applyRow relies
    // on.
    if (Freshness::isStale(snapshot->checkedAt(), now)) {
        return AccountDisplayStatus::stale;
    }
    return snapshot->isComplete() ? AccountDisplayStatus::available : AccountDisplayStatus::partial;
}

QString statusText(AccountDisplayStatus status) {
    switch (status) {
        case AccountDisplayStatus::demo:
            return localizedText("Demo", "演示");
        case AccountDisplayStatus::checking:
            return localizedText("Checking", "检查中");
        case AccountDisplayStatus::error:
            return localizedText("Needs attention", "需要处理");
        case AccountDisplayStatus::stale:
            return localizedText("Out of date", "需要刷新");
        case AccountDisplayStatus::partial:
            return localizedText("Partial", "部分可用");
        case AccountDisplayStatus::available:
            return localizedText("Available", "可用");
        // Leaves the switch for the text below it, which also serves a value outside the
        // enumeration. Without a default label, compilers can warn when a new status is not
        // handled here.
        case AccountDisplayStatus::unchecked:
            break;
    }
    return localizedText("Not checked", "未检查");
}

// Goes with statusText: a new status needs a case in both. The three statuses that are neither
// good nor bad news share the neutral tone.
StatusTone statusTone(AccountDisplayStatus status) {
    switch (status) {
        case AccountDisplayStatus::error:
            return StatusTone::danger;
        case AccountDisplayStatus::stale:
        case AccountDisplayStatus::partial:
            return StatusTone::warning;
        case AccountDisplayStatus::available:
            return StatusTone::success;
        case AccountDisplayStatus::demo:
        case AccountDisplayStatus::checking:
        case AccountDisplayStatus::unchecked:
            break;
    }
    return StatusTone::neutral;
}

// Shortens a long id to its first and last four characters with an ellipsis between. Ids of up to
// 12 characters come back whole, and 13 become 4 + 1 + 4 = 9.
QString shortAccountID(const AccountProfile& account) {
    if (account.source == AccountSource::sample) {
        return localizedText("Local sample · No Cloudflare account ID",
                             "本地示例，无 Cloudflare 账户 ID");
    }
    const QString id = QString::fromStdString(account.id);
    // Counted in user-perceived characters, never cut inside one.
    QList<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, id);
    // The finder starts at 0 and reports the end of each character in turn, so bounds[i] is where
    // character i + 1 ends and the size of the list is the number of characters.
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        bounds.push_back(at);
    }
    const qsizetype count = bounds.size();
    if (count < 13) {
        return id;
    }
    // bounds[3] is the end of the fourth character. bounds[count - 5] is the end of the character
    // before the last four: with 32 one-unit characters that is bounds[27] = 28, so the tail is
    // units 28 to 31.
    const qsizetype headEnd = bounds[3];
    const qsizetype tailStart = bounds[count - 5];
    return id.left(headEnd) + QChar(0x2026) + id.mid(tailStart);
}

// Chooses one notice, the most serious first: unread settings, unreadable accounts, a read-only
// file, then a failed write. An empty result means that there is nothing to report. When several
// apply, the later ones are left out, so the order of the tests matters.
QString storageNoticeText(const std::optional<DefaultsFailure>& settings,
                          bool storedAccountsUnreadable) {
    const auto path = [](const std::string& text) {
        return isolatedText(QString::fromStdString(text));
    };
    const QString sessionOnly =
        localizedText(" Changes are kept only for this session.", "更改仅在本次运行期间保留。");
    // Tested first because with unread settings the list itself may be incomplete, not just
    // unsaved.
    if (settings && settings->unread()) {
        const QString unread = localizedText(
            "The settings could not be read, so accounts may be missing from this list.",
            "无法读取设置，因此此列表中可能缺少账户。");
        // A path here means that a copy was made, so the notice names the copy. Otherwise it names
        // the untouched original.
        if (!settings->keptAside.empty()) {
            return unread +
                   localizedText(" A copy of the settings file was kept aside at %1.",
                                 "设置文件的副本已另存到 %1。")
                       .arg(path(settings->keptAside)) +
                   sessionOnly;
        }
        return unread +
               localizedText(" The file %1 was left as it is.", "文件 %1 保持原样。")
                   .arg(path(settings->path)) +
               sessionOnly;
    }
    // Here the settings were read but the account list in them was not. Whether there is also a
    // settings failure decides if the notice speaks of the old list staying in its file or being
    // kept aside.
    if (storedAccountsUnreadable) {
        const QString where = path(settings ? settings->path : std::string());
        QString text = localizedText(
            "The stored accounts could not be read, so accounts may be missing from this list.",
            "无法读取已保存的账户，因此此列表中可能缺少账户。");
        if (settings) {
            // Nothing is written this session: the unread list stays where it was.
            return text + localizedText(" They stay in %1.", "它们仍保存在 %1 中。").arg(where) +
                   sessionOnly;
        }
        return text + localizedText(
                          " They are kept aside under “accounts.unreadable” in the "
                          "settings before a new list replaces them.",
                          "在新列表替换它们之前，它们会保存在设置的“accounts.unreadable”下。");
    }
    if (settings && settings->kind == DefaultsFailure::Kind::readOnly) {
        return localizedText("The settings file %1 is read-only.", "设置文件 %1 为只读。")
                   .arg(path(settings->path)) +
               sessionOnly;
    }
    if (settings && settings->kind == DefaultsFailure::Kind::writeFailed) {
        // The reason is text from outside the program, so it is reduced to one isolated line
        // before it goes into the sentence.
        const QString reason = isolatedText(singleLineText(QString::fromStdString(
            settings->reason.empty() ? std::string("no reason given") : settings->reason)));
        // Both values go into one arg call, which fills %1 and %2 together. With two chained
        // calls, a path that contains "%2" would have the reason inserted into it.
        return localizedText(
                   "Changes are not saved: the settings file %1 could not be written "
                   "(%2). Saving is tried again; accounts added until it works are "
                   "not listed at the next start.",
                   "更改未保存：无法写入设置文件 %1（%2）。将再次尝试保存；在成功之前"
                   "添加的账户在下次启动时不会列出。")
            .arg(path(settings->path), reason);
    }
    return {};
}

namespace {

// The notice follows the store: a failed write shows until a write succeeds.
void showStorageNotice(QLabel* notice, const AppModel& model) {
    // Demo mode shows no storage notice, whatever state the settings are in.
    const QString text = model.demo() ? QString()
                                      : storageNoticeText(model.settingsFailureDetail(),
                                                          model.storedAccountsUnreadable());
    notice->setText(text);
    // A hidden label takes no room in the layout, so no gap stays above the list.
    notice->setVisible(!text.isEmpty());
}

}  // namespace

AccountsPage::AccountsPage(AppModel& model, std::function<void()> scrollToManual, QWidget* parent)
    : QWidget(parent), model_(model) {
    // A function-local static runs its initialiser once per process, so opening the page again
    // does not install the factory a second time.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(badgeAccessible);
        return true;
    }();
    (void)factoryInstalled;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);

    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(8);
    storageNotice_ = plainLabel(QString());
    storageNotice_->setObjectName(QStringLiteral("storageNotice"));
    storageNotice_->setWordWrap(true);
    // The notice can contain a file path, which the user can then select and copy.
    storageNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyBrandForeground(storageNotice_, BrandPalette::warningColors);
    listLayout->addWidget(storageNotice_);
    // Stray tokens get a container to themselves, so syncStrayTokens can empty its layout without
    // touching the account rows.
    strayTokens_ = new QWidget;
    strayTokens_->setObjectName(QStringLiteral("strayTokens"));
    new QVBoxLayout(strayTokens_);
    strayTokens_->layout()->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(strayTokens_);
    emptyNote_ = secondaryTextStyle(plainLabel(QString()));
    emptyNote_->setObjectName(QStringLiteral("emptyNote"));
    emptyNote_->setWordWrap(true);
    listLayout->addWidget(emptyNote_);
    // Holds account rows and nothing else, so a row's layout index equals its place in the list.
    // syncAccounts depends on that when it puts rows in order.
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(8);
    listLayout->addLayout(rowsLayout_);
    restoreButton_ = new QPushButton;
    restoreButton_->setObjectName(QStringLiteral("restoreDemo"));
    connect(restoreButton_, &QPushButton::clicked, this, [this] { model_.resetDesignPreview(); });
    listLayout->addWidget(restoreButton_, 0, Qt::AlignLeft);
    sampleButton_ = new QPushButton;
    sampleButton_->setObjectName(QStringLiteral("addSample"));
    connect(sampleButton_, &QPushButton::clicked, this, [this] { model_.addSampleAccount(); });
    listLayout->addWidget(sampleButton_, 0, Qt::AlignLeft);

    listSection_ = new BillingSection(QString(), QString(), list);
    layout->addWidget(listSection_);

    connection_ = new AccountConnection(model_, std::move(scrollToManual));
    connectSection_ = new BillingSection(QString(), QString(), connection_);
    layout->addWidget(connectSection_);

    errorLabel_ = plainLabel(QString());
    errorLabel_->setObjectName(QStringLiteral("selectedError"));
    errorLabel_->setWordWrap(true);
    applyBrandForeground(errorLabel_, BrandPalette::dangerColors);
    layout->addWidget(errorLabel_);

    // Rows that have aged are caught up before the change itself is handled. That is needed
    // because syncAccounts(false) leaves rows with an unchanged account alone, so their pills
    // would go on showing old figures as fresh.
    connect(&model_, &AppModel::accountsChanged, this, [this] {
        syncRowsGoneStale();
        syncAccounts(false);
    });
    connect(&model_, &AppModel::selectedIDChanged, this, [this] {
        syncRowsGoneStale();
        syncSelection();
    });
    // Both signals carry the id of one account, so a single handler updates that row and leaves
    // the others alone.
    for (auto signal : {&AppModel::snapshotChanged, &AppModel::accountStatusChanged}) {
        connect(&model_, signal, this, [this](const std::string& accountID) {
            syncRowsGoneStale();
            syncRow(accountID);
        });
    }
    connect(&model_, &AppModel::errorsChanged, this, &AccountsPage::syncError);
    connect(&model_, &AppModel::settingsFailureChanged, this,
            [this] { showStorageNotice(storageNotice_, model_); });
    connect(&model_, &AppModel::selectedIDChanged, this, &AccountsPage::syncError);
    connect(&model_, &AppModel::strayTokensChanged, this, &AccountsPage::syncStrayTokens);
    connect(&model_, &AppModel::accountsChanged, this, &AccountsPage::syncStrayTokens);
    // Comes after the widgets and connections are made: it uses the sections, the notice, the
    // buttons and the connection form, and creates the first rows. The error text comes from the
    // model and not from retranslate, so syncError is called separately.
    retranslate();
    syncError();
}

AccountsPage::~AccountsPage() {
    // Destroyed while still shown (its window went away): it lets go as on leaving the screen.
    if (onScreen_) {
        // This has to happen here: once this destructor is done, virtual calls no longer reach the
        // page's hideEvent. The connection form is a child and is still alive at this point.
        disappear();
    }
}

void AccountsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) {
        retranslate();
    }
}

// Sets the page's texts in the language now in use. It runs at the end of construction and on a
// change of language or locale, so it must cope with both a missing and an existing heading.
void AccountsPage::retranslate() {
    auto* heading =
        new PageHeading(localizedText("Accounts", "账户"),
                        localizedText("Manage Cloudflare connections", "管理 Cloudflare 连接"));
    // The heading takes its texts only when made.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (heading_ != nullptr) {
        // replaceWidget hands back the old layout item, which the caller must delete. That does
        // not delete the old heading itself, so this is done next.
        delete layout->replaceWidget(heading_, heading);
        delete heading_;
    } else {
        layout->insertWidget(0, heading);
    }
    // Called after the layout has given the heading a parent; a widget shown without a parent
    // would open as a window of its own.
    heading->show();
    heading_ = heading;
    auto setSection = [](BillingSection* section, const QString& title, const QString& subtitle) {
        section->findChild<QLabel*>(QStringLiteral("sectionTitle"))->setText(title);
        section->findChild<QLabel*>(QStringLiteral("sectionTitle"))->setAccessibleName(title);
        // A null subtitle means leave it alone. The account list passes one because syncAccounts
        // writes the number of accounts there.
        if (!subtitle.isNull()) {
            section->findChild<QLabel*>(QStringLiteral("sectionSubtitle"))->setText(subtitle);
        }
    };
    setSection(listSection_, localizedText("Connected accounts", "已连接账户"), QString());
    setSection(connectSection_, localizedText("Connect an account", "连接新账户"),
               localizedText("Use a read-only token to connect your Cloudflare accounts.",
                             "使用只读令牌连接你的 Cloudflare 账户。"));
    emptyNote_->setText(model_.demo()
                            ? localizedText("No demo accounts remain.", "没有剩余的演示账户。")
                            : localizedText("No accounts connected yet.", "尚未连接账户。 "));
    showStorageNotice(storageNotice_, model_);
    restoreButton_->setText(localizedText("Restore demo data", "恢复演示数据"));
    sampleButton_->setText(localizedText("Add sample account", "添加示例账户"));
    // The accounts have not changed, but their pills and menus hold translated text, so true
    // forces the existing rows to be applied again.
    syncAccounts(true);
    syncStrayTokens();
    connection_->retranslate();
}

// Rebuilds the stray token block from scratch, or hides it when there are none. Unlike account
// rows, these rows are not reused.
void AccountsPage::syncStrayTokens() {
    auto* layout = strayTokens_->layout();
    // Later, not now: a row's own button may be what asked for this.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once, because deleteLater leaves the old row alive until control returns
            // to the event loop, and it would show beside the new ones.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto strays = model_.strayTokenIDs();
    strayTokens_->setVisible(!strays.empty());
    if (strays.empty()) {
        return;
    }
    QLabel* note = plainLabel(localizedText(
        "The keyring holds API tokens of accounts this list does not show: they were added "
        "while the settings could not be saved. Add each again, or forget its token.",
        "钥匙串中保存着此列表未显示的账户的 API 令牌：它们是在设置无法保存时添加的。"
        "请重新添加，或删除其令牌。"));
    note->setWordWrap(true);
    applyBrandForeground(note, BrandPalette::warningColors);
    layout->addWidget(note);
    for (const std::string& id : strays) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("strayToken"));
        row->setProperty("accountID", QString::fromStdString(id));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        // The id is whatever the keyring holds under our name: shown as other outside text is,
        // isolated on one line, cut to the row with the whole of it in the tooltip.
        auto* name = new ElidedLabel;
        name->setObjectName(QStringLiteral("strayTokenID"));
        const QString text = QString::fromStdString(id);
        const QString line = singleLineText(text);
        // An id that is blank on one line would leave an empty row, so a description stands in for
        // it. The buttons still use the id as it was stored.
        if (line.trimmed().isEmpty()) {
            name->setRemoteText(localizedText("Token without an account ID", "没有账户 ID 的令牌"));
            applyBrandForeground(name, BrandPalette::secondaryTextColors);
        } else {
            name->setRemoteText(text);
            name->setAccessibleName(line);
        }
        rowLayout->addWidget(name, 1);
        if (AppModel::canAddStrayAgain(id)) {
            auto* addAgain = new QPushButton(localizedText("Add again", "重新添加"));
            addAgain->setObjectName(QStringLiteral("addStrayAgain"));
            // The id is captured by value, since the list it comes from is gone by the time the
            // button is clicked.
            connect(addAgain, &QPushButton::clicked, this,
                    [this, id] { model_.addStrayAccountAgain(id); });
            rowLayout->addWidget(addAgain);
        }
        auto* forget = new QPushButton(localizedText("Forget token", "删除令牌"));
        forget->setObjectName(QStringLiteral("forgetStrayToken"));
        connect(forget, &QPushButton::clicked, this, [this, id, forget] {
            // Disabled before the model is called, so a second click cannot ask for the same token
            // again. The order also means that the button is not used after a call that may
            // rebuild this block.
            forget->setEnabled(false);
            model_.forgetStrayToken(id);
        });
        rowLayout->addWidget(forget);
        layout->addWidget(row);
    }
}

void AccountsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    onScreen_ = true;
    // Rows may have passed the age limit while the page was hidden, so their pills are brought up
    // to date as it appears.
    syncRowsGoneStale();
}

void AccountsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides spontaneously; the page is still the one on screen.
    if (!event->spontaneous() && onScreen_) {
        disappear();
    }
}

// Clears the flag before telling the connection form, so hideEvent followed by the destructor
// reports the departure once.
void AccountsPage::disappear() {
    onScreen_ = false;
    connection_->pageDisappeared();
}

// Matches the rows to the model's account list: keeps rows by id, makes missing ones, retires
// those left over and then puts them in order. With everyRow false, a kept row is applied again
// only if its account differs, as other signals cover the selection and the status.
void AccountsPage::syncAccounts(bool everyRow) {
    const AccountList& accounts = model_.accounts();
    const bool demo = model_.demo();
    const bool screenshot = model_.isStoreScreenshot();

    if (auto* subtitle = listSection_->findChild<QLabel*>(QStringLiteral("sectionSubtitle"))) {
        const QString n = QString::number(accounts.size());
        subtitle->setText(localizedText("%1 account(s)", "%1 个账户").arg(n));
    }
    emptyNote_->setVisible(accounts.empty());

    std::map<std::string, AccountRow*> previous;
    // After the swap rows_ is empty and is filled again below. An id already in it was therefore
    // met earlier in this pass, and whatever stays in previous has no account any more.
    previous.swap(rows_);
    std::vector<AccountRow*> ordered;
    std::vector<AccountRow*> made;
    ordered.reserve(accounts.size());
    for (const auto& account : accounts) {
        if (rows_.contains(account.id)) {
            continue;  // one row per id
        }
        AccountRow* row = nullptr;
        if (auto found = previous.find(account.id); found != previous.end()) {
            row = found->second;
            previous.erase(found);
            if (everyRow || !(row->state().account == account)) {
                applyRow(row, account);
            }
        } else {
            row = new AccountRow({
                [this](const AccountProfile& a) { connection_->prefillManualSetup(a); },
                [this](const AccountProfile& a) { model_.selectAccount(a.id); },
                [this](const AccountProfile& a) { removeChosen(a); },
            });
            applyRow(row, account);
            made.push_back(row);
        }
        rows_.emplace(account.id, row);
        ordered.push_back(row);
    }

    // Rows of accounts that are gone; deleted later, as one of them may be handling its own
    // menu. A row that holds the focus hands it to the row now in its place: left to Qt, it
    // would go to the next control in the chain and the page would scroll to that.
    for (auto& [id, row] : previous) {
        // The position must be read before the row leaves the layout, as indexOf gives -1
        // afterwards.
        const int at = rowsLayout_->indexOf(row);
        rowsLayout_->removeWidget(row);
        // The window remembers its focus widget even while it is not the active window, so the
        // hand-over also works in the background.
        QWidget* focused = row->window()->focusWidget();
        if (focused != nullptr && row->isAncestorOf(focused)) {
            if (ordered.empty()) {
                focused->clearFocus();
            } else {
                // With rows A, B, C and B gone, at is 1 and the focus goes to C. With C gone, at
                // is 2 and is limited to the last index, 1, so it goes to B.
                const auto next = std::min<std::size_t>(static_cast<std::size_t>(std::max(at, 0)),
                                                        ordered.size() - 1);
                ordered[next]->focusTarget()->setFocus(Qt::OtherFocusReason);
            }
        }
        row->hide();
        row->deleteLater();
        // Takes the account out of the freshness index as well, so that it lists just accounts
        // that still have a row.
        forgetFresh(id);
    }

    // Only rows out of place move.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const int index = static_cast<int>(i);
        // Going from A, B, C to C, A, B, index 0 holds A, so C is moved there. A and B then
        // already stand at 1 and 2 and stay put. For a new row, removeWidget does nothing and
        // insertWidget gives the row its parent.
        QLayoutItem* item = rowsLayout_->itemAt(index);
        if (item == nullptr || item->widget() != ordered[i]) {
            rowsLayout_->removeWidget(ordered[i]);
            rowsLayout_->insertWidget(index, ordered[i]);
        }
        // The last row gets no line below it.
        ordered[i]->setDividerVisible(i + 1 < ordered.size());
    }
    // New rows are shown after they have joined the layout; before that they have no parent and
    // would open as separate windows.
    for (AccountRow* row : made) {
        row->show();
    }
    currentID_ = model_.selectedID();

    restoreButton_->setVisible(demo && !screenshot);
    sampleButton_->setVisible(!demo && !model_.hasSampleAccount());
}

// Applies the row noted as current and, if the model has selected another account, that one too.
// Their "Current" pills and menu entries change together, and the rest of the list is not touched.
void AccountsPage::syncSelection() {
    const std::string previous = std::exchange(currentID_, model_.selectedID());
    syncRow(previous);
    if (currentID_ != previous) {
        syncRow(currentID_);
    }
}

// Applies one row again with the account it already holds. An id without a row is ignored, so
// signals that arrive after a removal do no harm.
void AccountsPage::syncRow(const std::string& accountID) {
    if (auto found = rows_.find(accountID); found != rows_.end()) {
        applyRow(found->second, found->second->state().account);
    }
}

// Works out from the model what a row has to show and passes it on. It is also the one place that
// enters a row in the freshness index.
void AccountsPage::applyRow(AccountRow* row, const AccountProfile& account) {
    const bool demo = model_.demo();
    const bool screenshot = model_.isStoreScreenshot();
    AccountRow::State state;
    state.account = account;
    state.displayName = QString::fromStdString(displayName(account));
    state.current = account.id == model_.selectedID();
    // Samples cannot be edited, nor can accounts in demo mode, except in store screenshots, which
    // look like live use.
    state.editEnabled = account.source != AccountSource::sample && !(demo && !screenshot);
    // The old entry has to go first: emplace does not replace an existing key, so the index would
    // otherwise keep the time of an earlier check.
    forgetFresh(account.id);
    // Tested before removal, so a sample keeps its own pill even while it is being removed.
    if (account.source == AccountSource::sample) {
        state.pill = {localizedText("Local sample data", "本地示例数据"), StatusTone::neutral};
    } else if (removing_.contains(account.id)) {
        // Waiting for the keyring to let the token go, as a refresh waits for its figures.
        state.pill = {localizedText("Removing", "移除中"), StatusTone::neutral};
    } else {
        const auto& snapshots = model_.snapshots();
        const auto entry = snapshots.find(account.id);
        const BillingSnapshot* snapshot = entry == snapshots.end() ? nullptr : entry->second.get();
        // Store screenshots show their figures as fresh, however old the fixture is.
        const Instant now =
            screenshot && snapshot != nullptr ? snapshot->checkedAt() : model_.now();
        const AccountDisplayStatus status =
            accountDisplayStatus(demo && !screenshot, model_.isChecking(account.id),
                                 model_.errorMessage(account.id), snapshot, now);
        state.pill = {statusText(status), statusTone(status)};
        const bool fresh =
            status == AccountDisplayStatus::available || status == AccountDisplayStatus::partial;
        // A fresh status implies a snapshot, so it is used below without a null test. Screenshots
        // stay out of the index: syncRowsGoneStale goes by the real time and would find an old
        // fixture stale, applyRow would enter it as fresh again, and that loop would not end.
        if (fresh && !screenshot) {
            const double checked = snapshot->checkedAt().seconds;
            // The same fact is stored both ways: by id to find and remove an entry, and by check
            // time to find the oldest. Entries must be added to and taken from both together.
            freshCheckedAt_.emplace(account.id, checked);
            freshByCheck_.emplace(checked, account.id);
        }
    }
    row->apply(std::move(state));
}

void AccountsPage::forgetFresh(const std::string& accountID) {
    if (auto found = freshCheckedAt_.find(accountID); found != freshCheckedAt_.end()) {
        // The time in the first index forms the key in the second, so the second is cleared while
        // that time can still be read.
        freshByCheck_.erase({found->second, accountID});
        freshCheckedAt_.erase(found);
    }
}

// Updates rows whose figures have aged past the limit since they were applied. Entries are sorted
// by check time, so the loop starts with the oldest and stops at the first that is still fresh.
void AccountsPage::syncRowsGoneStale() {
    const Instant now = model_.now();
    while (!freshByCheck_.empty() &&
           Freshness::isStale(Instant{freshByCheck_.begin()->first}, now)) {
        // A copy, because forgetFresh erases the entry that this id is read from.
        const std::string id = freshByCheck_.begin()->second;
        // Taking the entry out before the row is applied makes the loop move on even if the id has
        // no row.
        forgetFresh(id);
        syncRow(id);
    }
}

void AccountsPage::removeChosen(const AccountProfile& account) {
    // A copy, because account refers to the state inside the row, which syncRow below assigns
    // anew, and because the callback needs the id after this function may have returned.
    const std::string id = account.id;
    // Marked before the row is applied, so that applyRow picks the "Removing" pill.
    removing_.insert(id);
    syncRow(id);
    // The page may be destroyed before the removal is answered. The guarded pointer then reads
    // null and the callback does nothing.
    QPointer<AccountsPage> self(this);
    model_.removeAccount(account, [self, id] {
        if (!self) {
            return;
        }
        // The mark is cleared before the row is applied, or the pill would go on saying
        // "Removing". If the account is gone by then, syncRow finds no row.
        self->removing_.erase(id);
        // A removal the keyring refused leaves the row with its status again.
        self->syncRow(id);
    });
}

QWidget* makeAccountsPage(const PageContext& context, QWidget* parent) {
    // The page's constructor needs the scroll callback before the manual setup widget exists. Both
    // therefore share a pointer that starts out null and is filled in once the page is made. Until
    // then, and after that widget is destroyed, the callback does nothing.
    auto manual = std::make_shared<QPointer<QWidget>>();
    auto* page = new AccountsPage(
        context.model,
        [scrollToTop = context.scrollToTop, manual] {
            if (scrollToTop && *manual) {
                scrollToTop(*manual);
            }
        },
        parent);
    *manual = page->connection()->manualSetup();
    return page;
}

// Shows the error of the selected account, so it runs when the errors change and also when the
// selection does. Without an error the label is hidden and takes no room.
void AccountsPage::syncError() {
    const auto error = model_.selectedError();
    errorLabel_->setText(error ? QString::fromStdString(*error) : QString());
    errorLabel_->setVisible(error.has_value());
}

}  // namespace spendlark
