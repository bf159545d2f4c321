// The Overview page over a model with fake services: the explanation of every issue form the
// billing core writes, the states of the selected account, the cost card's figures and notes,
// and the cycle picker's refresh reaching the fetch with the chosen cycle.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/components/ElidingComboBox.h"
#include "Spendlark/components/PeriodProgress.h"
#include "Spendlark/components/ProductDetails.h"
#include "Spendlark/components/ProductListModel.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/OverviewPage.h"
#include "Spendlark/views/PanelView.h"
#include "app/views/PageTestSupport.h"

namespace spendlark {
namespace {

using pagetest::settle;
using pagetest::shownTexts;
using pagetest::utf8;
using test::kNow;

// The two cycles touch: A runs from 5 days before kNow to 25 days after it, 30 days in all, and B
// is the 31 days that end exactly where A starts. kNow therefore lies in A alone.
const Cycle cycleA{kNow - 5 * 86400, kNow + 25 * 86400};
const Cycle cycleB{kNow - 36 * 86400, kNow - 5 * 86400};

// The defaults describe a complete snapshot with nothing to warn about, so a test sets only the
// field it is about and the rest of the page stays quiet.
struct SnapshotShape {
    // The first two amounts add up to 17, the total the cost card must show. The third is the
    // forecast, which may be missing, and the flag says whether this currency's figures are
    // complete.
    std::vector<CurrencyTotals> totals{{"USD", Decimal(5), Decimal(12), Decimal(30), true}};
    bool isComplete = true;
    std::vector<std::string> issues;
    std::optional<Instant> sourceAsOf;
    // Seconds before kNow at which the snapshot was checked. One hour is well under the six hours
    // from which the page warns.
    double age = 3600;
    std::vector<Cycle> cycles{cycleA, cycleB};
    std::optional<Cycle> selected = cycleA;
    std::optional<std::string> forecastNote;
    bool fixedCostIsEstimate = false;
};

// Turns the shape into the long positional constructor, where the order of the arguments is all
// that tells them apart. The check time is derived as kNow - age, and the optional parts at the
// end, products and trends among them, stay unset; tests that need those build their snapshot
// themselves.
BillingSnapshot snapshotOf(const std::string& id, const SnapshotShape& shape = {}) {
    return BillingSnapshot(id, shape.cycles, shape.totals, kNow - shape.age, shape.isComplete, {},
                           {}, shape.issues, shape.sourceAsOf, false, shape.selected,
                           shape.forecastNote, shape.fixedCostIsEstimate, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// The markup and the ampersand in the name are there on purpose: the picker has to list them
// letter for letter.
const AccountProfile accountA = pagetest::cloudflare("a", "Ops <b>& Billing</b>");
const AccountProfile accountB = pagetest::cloudflare("b", "Second");

class OverviewPageTest : public ::testing::Test {
protected:
    void SetUp() override { previewLanguageOverride = "en"; }
    // The page holds on to the model it was built with, so it is destroyed first, then the model.
    // The language override goes last, so that both end under the language they ran in.
    void TearDown() override {
        page.reset();
        models.model.reset();
        previewLanguageOverride.reset();
    }

    // Builds and sizes the page but does not put it on the screen, despite the name. Tests that
    // send keys or need a real layout call show() on the returned page as well. An earlier page is
    // replaced.
    OverviewPage& show(AppModel& model, int width = 900) {
        page = std::make_unique<OverviewPage>(model);
        page->resize(width, 800);
        return *page;
    }

    QStringList texts() const { return shownTexts(*page); }
    // A widget that was not built counts as not visible, just like a hidden one. A check for false
    // therefore holds either way, and the name has to match the page's object name exactly.
    bool visible(const char* name) const {
        auto* widget = page->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisibleTo(page.get());
    }

    pagetest::PageModel models;
    std::unique_ptr<OverviewPage> page;
};

// Every form of issue text the billing core writes, and texts it does not know.
TEST_F(OverviewPageTest, EachIssueFormGetsItsExplanation) {
    // The values serve as indexes into the explanations table below, so the two must keep the same
    // order.
    enum Kind { zone, subscription, general };
    // A long tail that holds the word subscription. It changes the kind of the text before it:
    // "zones unavailable: HTTP 403" is general, "zones" with this tail is subscription, and with a
    // summary naming Zone added it is zone.
    const std::string classified =
        " unavailable: HTTP 403, codes=10000, no_subscription_message=false, "
        "not_found_message=false, no_active_subscription=false, message_words=authentication";
    struct Case {
        std::string issue;
        Kind kind;
    };
    // Capitals matter: "Zone pagination unavailable" is explained as a zone problem, while "zone
    // unknown" falls to the general text. So do the empty string and a text nobody wrote.
    std::vector<Case> cases{
        {"Zone pagination unavailable", zone},
        {"zones unavailable: HTTP 500", general},
        {"zones unavailable: HTTP 403", general},
        {"zones unavailable: decoding path=result.0.id", general},
        {"zones unavailable: network or invalid response", general},
        {"zones" + classified, subscription},
        {"zones" + classified + ", summary=Zone [redacted] not found", zone},
        {"Incomplete usage row 12", general},
        {"Usage identity encoding unavailable", general},
        {"Ambiguous overlapping usage periods", general},
        {"Usage outside observable cycle coverage", general},
        {"No currency or charge data available", general},
        {"", general},
        {"Something the core never wrote", general},
        {"zone unknown", general},
    };
    // Each label gets four plain forms, the classified one and two that mention Zone, 14 cases in
    // all. Both labels contain the word subscription, and a capital Zone anywhere later in the
    // text still wins over it.
    for (const char* label : {"account subscriptions", "zone subscription"}) {
        // The forms are taken as std::string so that label + form joins text; two character
        // pointers could not be added.
        for (const std::string form : {" unavailable: HTTP 500", " unavailable: HTTP 403",
                                       " unavailable: network or invalid response",
                                       " unavailable: decoding path=result.plan"}) {
            cases.push_back({label + form, subscription});
        }
        cases.push_back({label + classified, subscription});
        cases.push_back({std::string(label) + " unavailable: decoding path=Zone.plan", zone});
        cases.push_back({label + classified + ", summary=Zone [redacted]", zone});
    }
    // What follows the prefix comes from the data. An id leaves the issue a subscription problem,
    // while a plan name with Zone in it turns the same prefix into a zone problem.
    for (const char* prefix :
         {"Incomplete subscription: ", "Expired subscription coverage unavailable: ",
          "Unknown subscription state: ", "Cancelled subscription end unavailable: ",
          "Invalid subscription period: ", "Subscription coverage incomplete: ",
          "Cannot calculate subscription recurrence: ",
          "Subscription recurrence limit reached: "}) {
        cases.push_back({std::string(prefix) + "sub_1", subscription});
        cases.push_back({std::string(prefix) + "Zone plan of example", zone});
    }
    // These prefixes speak of usage, not of a subscription or a zone, so they get the general
    // explanation.
    for (const char* prefix : {"Missing usage billing period: ", "Invalid usage billing period: ",
                               "Missing usage cost: ", "Ambiguous duplicate usage dimensions: "}) {
        cases.push_back({std::string(prefix) + "7", general});
    }

    // One English and Chinese pair for each Kind, in the order of the enum.
    const std::pair<const char*, const char*> explanations[] = {
        {"Zone data could not be read. Check Zone Read permissions and the selected zone scope.",
         "无法读取域名数据，请检查 Zone Read 权限和域名范围。"},
        {"Subscription data is incomplete. Check Billing Read permissions and refresh.",
         "订阅数据不完整，请检查 Billing Read 权限后刷新。"},
        {"Cloudflare returned incomplete usage or pricing data. Refresh later.",
         "Cloudflare 返回的用量或价格数据不完整，请稍后刷新。"},
    };
    for (const char* language : {"en", "zh"}) {
        // The override is read while issueMessage runs, so it is set before the inner loop.
        // TearDown clears the last value.
        previewLanguageOverride = language;
        for (const auto& [issue, kind] : cases) {
            const auto& [english, chinese] = explanations[kind];
            // The comparison goes through std::string because comparing two character pointers
            // would compare addresses, not letters.
            EXPECT_EQ(issueMessage(issue), utf8(language == std::string("en") ? english : chinese))
                << language << ": " << issue;
        }
    }
}

TEST_F(OverviewPageTest, NoAccountsShowsOnlyTheHeadingAndItsCard) {
    show(models.make({}));
    // Compares the whole list rather than looking for single texts, so any extra line on the empty
    // page fails the test.
    EXPECT_EQ(texts(),
              (QStringList{"Overview", "Estimated costs for your selected billing cycle",
                           "No accounts", "Add an account from the sidebar to see billing."}));
}

TEST_F(OverviewPageTest, AnAccountWithoutSnapshotShowsPickersAndTheNoDataCardOnly) {
    // Neither account gets a snapshot. The account picker is still needed to switch between them,
    // but without a snapshot there are no cycles to offer, so the cycle picker stays hidden.
    show(models.make({accountA, accountB}));
    EXPECT_TRUE(page->accountPicker()->isVisibleTo(page.get()));
    EXPECT_EQ(pagetest::itemsOf(*page->accountPicker()),
              (QStringList{"Ops <b>& Billing</b>", "Second"}));
    EXPECT_EQ(page->accountPicker()->currentIndex(), 0);
    EXPECT_FALSE(page->cyclePicker()->isVisibleTo(page.get()));
    // Refresh has to stay usable here, as it is the way to get a first snapshot.
    EXPECT_TRUE(page->refreshButton()->isEnabled());
    EXPECT_TRUE(texts().contains("No saved billing data yet"));
    for (const char* name : {"costCard", "trendCard", "productsCard", "checkedLine"}) {
        EXPECT_FALSE(visible(name)) << name;
    }
    // The progress bar must be absent altogether, not merely hidden.
    EXPECT_TRUE(page->findChildren<PeriodProgress*>().isEmpty());
}

TEST_F(OverviewPageTest, ASnapshotShowsItsLinesCardsAndClosingNote) {
    SnapshotShape shape;
    // Two hours back, against one hour for the check time, so the two timestamps on the page
    // differ and cannot be taken for each other.
    shape.sourceAsOf = kNow - 7200;
    show(models.make({accountA}, {snapshotOf("a", shape)}));
    const QStringList shown = texts();
    EXPECT_TRUE(shown.contains("Last checked: " +
                               QString::fromStdString(formatTimestamp(kNow - shape.age))));
    EXPECT_TRUE(shown.contains("Usage through: " +
                               QString::fromStdString(formatTimestamp(*shape.sourceAsOf))));
    // The dot separates the check time from the usage date; the next test shows that it goes when
    // there is no date.
    EXPECT_TRUE(shown.contains(utf8("·")));
    EXPECT_TRUE(
        shown.contains("Cloudflare data may update daily. Estimates exclude taxes and "
                       "credits and are not final invoices."));
    for (const char* name : {"costCard", "trendCard", "productsCard"}) {
        EXPECT_TRUE(visible(name)) << name;
    }
    EXPECT_FALSE(visible("outOfDate"));
    EXPECT_FALSE(visible("issues"));
    // The cycles are listed in the order the snapshot stores them.
    EXPECT_EQ(pagetest::itemsOf(*page->cyclePicker()),
              (QStringList{QString::fromStdString(formatCycle(cycleA)),
                           QString::fromStdString(formatCycle(cycleB))}));
    // Stops on a wrong count, because front() on an empty list is undefined.
    ASSERT_EQ(page->findChildren<PeriodProgress*>().size(), 1);
    // The progress is measured against the tests' fixed clock, not the machine's, so the result is
    // the same on any day.
    EXPECT_EQ(page->findChildren<PeriodProgress*>().front()->now(), kNow);
}

TEST_F(OverviewPageTest, WithoutUsageDateOnlyTheCheckedTimeShows) {
    // The default shape has no sourceAsOf, so both the usage date and the separator before it must
    // be missing.
    show(models.make({accountA}, {snapshotOf("a")}));
    const QStringList shown = texts();
    EXPECT_FALSE(shown.contains(utf8("·")));
    EXPECT_FALSE(shown.join('\n').contains("Usage through"));
}

TEST_F(OverviewPageTest, OutOfDateWarningFromSixHours) {
    // Six hours are 21600 seconds. Exactly that age already warns, and one second less does not.
    for (const auto& [age, shown] : {std::pair{21600.0, true}, std::pair{21599.0, false}}) {
        SnapshotShape shape;
        shape.age = age;
        // Each pass gets a model of its own, which dies at the end of the pass. That is why the
        // page, which outlives the loop body as a fixture member, is reset before it.
        pagetest::PageModel fresh;
        page = std::make_unique<OverviewPage>(fresh.make({accountA}, {snapshotOf("a", shape)}));
        EXPECT_EQ(visible("outOfDate"), shown) << age;
        EXPECT_EQ(texts().contains("Saved data may be out of date."), shown) << age;
        page.reset();
    }
}

TEST_F(OverviewPageTest, AtMostThreeIssueExplanationsInStoredOrder) {
    SnapshotShape shape;
    // Five issues of the kinds zone, zone, subscription, subscription, zone. The first three give
    // the expected lines: equal explanations are not merged, and the cut falls before the second
    // subscription issue.
    shape.issues = {"Zone pagination unavailable", "Zone pagination unavailable",
                    "Incomplete subscription: x", "account subscriptions unavailable: HTTP 500",
                    "Zone again"};
    show(models.make({accountA}, {snapshotOf("a", shape)}));
    auto* group = page->findChild<DisclosureGroup*>(QStringLiteral("issues"));
    ASSERT_NE(group, nullptr);
    // The group starts shut, so it is opened before its lines are read.
    EXPECT_FALSE(group->isExpanded());
    EXPECT_EQ(group->button()->text(), "Why data is incomplete");
    group->setExpanded(true);
    QStringList lines;
    for (auto* label : page->findChildren<QLabel*>(QStringLiteral("issueLine"))) {
        lines.push_back(label->text());
    }
    // A bare "Zone" or "subscription" is enough to get the explanation of that kind, so the
    // expected lines need no copy of the wording.
    const QString zone = issueMessage("Zone");
    EXPECT_EQ(lines, (QStringList{zone, zone, issueMessage("subscription")}));
    // The stored issue text itself must not reach the page, only its explanation.
    EXPECT_FALSE(texts().join('\n').contains("Incomplete subscription"));

    // The group stays open while the page rebuilds for another change of the model.
    models.model->setSelectedCycle(cycleB);
    // The group is looked up again because the rebuild may have replaced it; the pointer from
    // above must not be used here.
    EXPECT_TRUE(page->findChild<DisclosureGroup*>(QStringLiteral("issues"))->isExpanded());
}

// Two flags are told apart. The snapshot's flag decides the names of the rows and the note about
// missing data, while the currency's flag decides whether the total is a figure.
TEST_F(OverviewPageTest, CostCardRowsFollowTheSnapshotAndTotalsTheirCurrency) {
    struct Case {
        const char* name;
        bool snapshotComplete;
        bool currencyComplete;
        QStringList expected;
        QStringList absent;
    };
    // Each case sets just one of the flags to false, so a card that read the wrong one would show
    // the other case's texts.
    const Case cases[] = {
        {"incomplete snapshot, complete currency",
         false,
         true,
         {"Known fixed subtotal", "Known usage subtotal", "Some billing data is unavailable."},
         {"Fixed cost", "Usage incurred"}},
        {"complete snapshot, incomplete currency",
         true,
         false,
         {"Fixed cost", "Usage incurred", "Unavailable"},
         {"Known fixed subtotal", "Some billing data is unavailable."}},
    };
    for (const auto& c : cases) {
        SnapshotShape shape;
        shape.isComplete = c.snapshotComplete;
        shape.totals = {{"USD", Decimal(5), Decimal(12), Decimal(30), c.currencyComplete}};
        pagetest::PageModel fresh;
        page = std::make_unique<OverviewPage>(fresh.make({accountA}, {snapshotOf("a", shape)}));
        auto* card = page->findChild<QWidget*>(QStringLiteral("costCard"));
        ASSERT_NE(card, nullptr);
        const QStringList shown = shownTexts(*card);
        for (const QString& text : c.expected) {
            EXPECT_TRUE(shown.contains(text)) << c.name << ": " << text.toStdString();
        }
        for (const QString& text : c.absent) {
            EXPECT_FALSE(shown.contains(text)) << c.name << ": " << text.toStdString();
        }
        auto* total = card->findChild<QLabel*>(QStringLiteral("total"));
        // The amounts 5 and 12 give 17 when the currency is complete. Otherwise the formatter gets
        // no value, even though both parts are known. The snapshot's own flag plays no part here.
        const QString expectedTotal = QString::fromStdString(formattedAmount(
            c.currencyComplete ? std::optional<Decimal>(Decimal(17)) : std::nullopt, "USD"));
        EXPECT_EQ(total->text(), expectedTotal) << c.name;
        // A screen reader gets the figure together with what it means, since the label's text is
        // the bare amount.
        EXPECT_EQ(total->accessibleName(), "Current estimated cost: " + expectedTotal) << c.name;
        // The page goes before this pass's model, which ends with the loop body.
        page.reset();
    }
}

TEST_F(OverviewPageTest, TwoCurrenciesInCodeOrderThenTheNotesOnce) {
    SnapshotShape shape;
    // USD is stored first but EUR must be shown first, so the order on the card cannot simply be
    // the stored one. EUR also has no forecast.
    shape.totals = {{"USD", Decimal(1), Decimal(2), Decimal(3), true},
                    {"EUR", Decimal(4), Decimal(5), std::nullopt, true}};
    // Only the presence of the note counts: the card writes its own sentence, and this text must
    // not appear.
    shape.forecastNote = "anything the core said";
    shape.fixedCostIsEstimate = true;
    show(models.make({accountA}, {snapshotOf("a", shape)}));
    auto* card = page->findChild<QWidget*>(QStringLiteral("costCard"));
    QStringList order;
    // Collects the breakdowns in the order findChildren meets them in the card. The prefix filters
    // out the card's other widgets.
    for (auto* breakdown : card->findChildren<QWidget*>()) {
        if (breakdown->objectName().startsWith("breakdown.")) {
            order.push_back(breakdown->objectName());
        }
    }
    EXPECT_EQ(order, (QStringList{"breakdown.EUR", "breakdown.USD"}));
    const QStringList shown = shownTexts(*card);
    // Counts entries equal to the whole sentence. With two currencies on the card, a note written
    // per currency would be counted twice.
    EXPECT_EQ(shown.count("Forecast unavailable: not enough complete usage data."), 1);
    EXPECT_EQ(shown.count("Other service periods use current subscription prices; historical "
                          "prices may differ."),
              1);
    EXPECT_FALSE(shown.contains("anything the core said"));
    // The EUR forecast is unknown: written as unavailable, never as zero.
    EXPECT_TRUE(shownTexts(*card->findChild<QWidget*>("breakdown.EUR")).contains("Unavailable"));
}

// The box the text takes in the label: one line, or its lines wrapped at the label's width.
QSize textBox(const QLabel& label, const QString& text) {
    // Without wrapping the label paints a single line, so the font's advance and line height are
    // its box.
    if (!label.wordWrap()) {
        return {label.fontMetrics().horizontalAdvance(text), label.fontMetrics().height()};
    }
    const int width = label.contentsRect().width();
    QTextLayout layout(text, label.font());
    QTextOption option;
    // Breaks only between words. A single word wider than the label therefore gives a natural
    // width above the label's, which the caller's width check then catches.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    qreal widest = 0;
    // createLine returns an invalid line once the text is used up. Each line needs its width set
    // before its height and natural width mean anything.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    // Rounds up, so a text that needs 18.2 pixels counts as 19 and is not passed as fitting into
    // 18.
    return {static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(height))};
}

// A currency code from the API with line breaks, an override, 20 KB, wide, combining or
// zero-width characters: at the window's minimum width and at the narrowest wide layout, every
// line of the cost and trend cards stays inside its card and the total shows its figure whole on
// one line. With SPENDLARK_OVERVIEW_RENDERS set, the windows are written there for a look.
TEST_F(OverviewPageTest, AHostileCurrencyCodeLeavesTheTotalInView) {
    // Empty when the variable is not set, and then no image is written.
    const QString out = qEnvironmentVariable("SPENDLARK_OVERVIEW_RENDERS");
    for (const auto& [name, code] : pagetest::hostileCurrencyCodes()) {
        SnapshotShape shape;
        // 12.5 and 80.04 add up to 92.54, the figure looked for in the painted total below. The
        // amounts are read from text so that no binary fraction gets into them.
        shape.totals = {
            {code, Decimal::fromString("12.5"), Decimal::fromString("80.04"), Decimal(140), true}};
        // Points on the first and third day after the cycle's start. The last value of this
        // running sum equals the card's total, so both cards tell the same story.
        const UsageTrend total{code,
                               "",
                               {{cycleA.start + 86400, Decimal(10)},
                                {cycleA.start + 3 * 86400, Decimal::fromString("92.54")}},
                               true,
                               "cumulative"};
        const BillingSnapshot snapshot = snapshotOf("a", shape);
        // snapshotOf leaves the trends unset, so the snapshot is built a second time from the
        // first one's values with the trend list as its last argument.
        const BillingSnapshot withTrend("a", snapshot.cycles(), snapshot.totals(),
                                        snapshot.checkedAt(), true, {}, {}, {}, std::nullopt, false,
                                        cycleA, std::nullopt, false, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::vector<UsageTrend>{total});
        // The minimum window, stacked cards; then the narrowest wide layout, a 300 px cost card.
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::string(name) + (wide ? " wide" : " at the minimum width"));
            pagetest::PageModel fresh;
            SettingsView view(fresh.make({accountA}, {withTrend}));
            view.resize(view.minimumSize());
            view.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
            // The page is measured only after settle, when the layout work that showing the window
            // queued has been done.
            settle();
            auto* overview = view.findChild<OverviewPage*>();
            ASSERT_NE(overview, nullptr);
            if (wide) {
                // Widens the window by what the page lacks. If the page were 500 wide and the wide
                // layout began at 700, the window would grow by 200. This relies on the page
                // getting every added pixel, which the assertion on its width below confirms.
                view.resize(view.width() + OverviewPage::wideLayoutWidth - overview->width(),
                            view.height());
                settle();
            }
            ASSERT_EQ(overview->width(), wide ? OverviewPage::wideLayoutWidth : overview->width());
            ASSERT_EQ(overview->isWideLayout(), wide);
            for (const char* cardName : {"costCard", "trendCard"}) {
                auto* card = overview->findChild<QWidget*>(QString::fromLatin1(cardName));
                ASSERT_NE(card, nullptr);
                // The mapped point lies one past the card's last column, so it may equal the
                // page's width: a card 300 wide at 400 ends at 700 in a page of 700.
                EXPECT_LE(card->mapTo(overview, QPoint(card->width(), 0)).x(), overview->width())
                    << cardName;
                for (const QLabel* label : card->findChildren<QLabel*>()) {
                    // Hidden labels have no settled place in the card, and empty ones have no text
                    // to measure.
                    if (!label->isVisibleTo(card) || label->text().isEmpty()) {
                        continue;
                    }
                    // The label's rectangle in the card's coordinates, since a label may sit
                    // several layouts deep and its own position is relative to its direct parent.
                    const QRect inCard(label->mapTo(card, QPoint(0, 0)), label->size());
                    EXPECT_TRUE(card->rect().contains(inCard))
                        << cardName << ": " << label->text().left(40).toStdString();
                    // Measures the string that paintedText gives rather than the label's text(),
                    // because what counts is what the user sees in the space the label has.
                    const QSize needed = textBox(*label, pagetest::paintedText(*label));
                    EXPECT_LE(needed.width(), label->contentsRect().width())
                        << cardName << ": " << label->text().left(40).toStdString();
                    EXPECT_LE(needed.height(), label->contentsRect().height())
                        << cardName << ": " << label->text().left(40).toStdString();
                }
            }
            auto* total = overview->findChild<QLabel*>(QStringLiteral("total"));
            ASSERT_NE(total, nullptr);
            // The amount must appear whole, whatever was done to the code beside it.
            EXPECT_TRUE(pagetest::paintedText(*total).contains(QStringLiteral("92.54")))
                << pagetest::paintedText(*total).toStdString();
            // Leaves room for some padding around one line, while a label grown tall by line
            // breaks in the code fails.
            EXPECT_LE(total->height(), 2 * total->fontMetrics().height());
            if (!out.isEmpty()) {
                // The case and the layout are both in the file name, so no image overwrites
                // another in the same run. The result of save is not checked, so a bad folder does
                // not fail the test.
                view.grab().save(QStringLiteral("%1/overview-currency-%2-%3.png")
                                     .arg(out, name, wide ? "wide" : "minimum"));
            }
        }
    }
}

TEST_F(OverviewPageTest, WideFromSevenHundredPoints) {
    // Exactly 700, the smallest width that still counts as wide; the resize to 699 below is the
    // other side of the limit.
    show(models.make({accountA}, {snapshotOf("a")}), 700).show();
    EXPECT_TRUE(page->isWideLayout());
    EXPECT_EQ(page->findChild<QWidget*>("costCard")->maximumWidth(), 300);
    // 300 and 384 leave 16 of the 700 pixels to neither card.
    EXPECT_EQ(page->findChild<QWidget*>("trendCard")->maximumWidth(), 384);
    page->resize(699, 800);
    EXPECT_FALSE(page->isWideLayout());
    // QWIDGETSIZE_MAX is Qt's value for no limit. The stacked layout has to lift the wide layout's
    // cap, or the card would stay narrow after the window shrinks.
    EXPECT_EQ(page->findChild<QWidget*>("trendCard")->maximumWidth(), QWIDGETSIZE_MAX);
}

TEST_F(OverviewPageTest, SampleAccountShowsItsNote) {
    AppModel& model = models.make({});
    // Added before the page is built, so the page meets the sample account on its first render.
    model.addSampleAccount();
    show(model);
    EXPECT_TRUE(visible("sampleNote"));
    EXPECT_TRUE(texts().contains("Local sample data · not a Cloudflare account"));
    EXPECT_TRUE(visible("costCard"));
    EXPECT_EQ(page->accountPicker()->currentText(), "Sample account");
}

TEST_F(OverviewPageTest, ChoosingACycleRefreshesForThatCycle) {
    AppModel& model = models.make({accountA}, {snapshotOf("a")});
    // Shown for real here, because the picker needs the focus for the key press.
    show(model).show();
    QComboBox* picker = page->cyclePicker();
    ASSERT_EQ(picker->currentIndex(), 0);

    SnapshotShape answer;
    // The stored answer names cycle B as its selected cycle, which is what moves the picker at the
    // end.
    answer.selected = cycleB;
    // The fake service hands out queued answers, so this one has to be in place before the
    // executor runs the fetch.
    models.harness.services->fetchAnswers.push_back(snapshotOf("a", answer));
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Down);
    // The picker keeps the model's cycle until a refresh stores the chosen one.
    EXPECT_EQ(picker->currentIndex(), 0);
    // The key press itself starts no work. The refresh is queued, and settle lets it begin.
    EXPECT_EQ(models.harness.executor->pending(), 0u);

    settle();
    // After settle the account is busy but the fetch has not run yet: the executor holds it until
    // runAll. This is the only point where the busy state can be seen.
    EXPECT_TRUE(texts().contains("Checking billing…"));
    EXPECT_FALSE(page->refreshButton()->isEnabled());
    models.harness.executor->runAll();
    // Stops on a wrong count, so that front() below has an entry to read.
    ASSERT_EQ(models.harness.services->fetches.size(), 1u);
    EXPECT_EQ(models.harness.services->fetches.front().account, accountA);
    EXPECT_EQ(models.harness.services->fetches.front().cycle, cycleB);
    // The picker moves only now that the refresh has stored a snapshot for cycle B.
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_FALSE(texts().contains("Checking billing…"));
    EXPECT_TRUE(page->refreshButton()->isEnabled());
}

TEST_F(OverviewPageTest, RefreshFetchesTheCycleOnViewAndShowsAFailureAsPlainText) {
    AppModel& model = models.make({accountA}, {snapshotOf("a")});
    show(model);
    // The next fetch fails with this error instead of giving a snapshot.
    models.harness.services->fetchAnswers.push_back(
        test::errorOf(std::runtime_error("connection reset")));
    QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
    // Nothing is fetched until the button's task runs.
    EXPECT_EQ(models.harness.executor->pending(), 0u);
    settle();
    models.harness.executor->runAll();
    ASSERT_EQ(models.harness.services->fetches.size(), 1u);
    // The refresh asks for the cycle on view, the snapshot's selected cycle A.
    EXPECT_EQ(models.harness.services->fetches.front().cycle, cycleA);

    // Checked first, because the error is dereferenced below.
    ASSERT_TRUE(model.selectedError().has_value());
    auto* error = page->findChild<QLabel*>(QStringLiteral("errorLine"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisibleTo(page.get()));
    EXPECT_EQ(error->text(), QString::fromStdString(*model.selectedError()));
    // An error may carry text from outside. As plain text, markup in it is shown letter for letter
    // instead of being rendered.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
}

TEST_F(OverviewPageTest, RefreshKeepsThePageWhereTheUserLeftIt) {
    AppModel& model = models.make({accountA}, {snapshotOf("a")});
    QScrollArea area;
    area.setWidgetResizable(true);
    // No delete is needed: setWidget gives the page to the scroll area. The area is a local, so
    // page and area are gone before the fixture's model.
    auto* overview = new OverviewPage(model);
    area.setWidget(overview);
    // Only 120 pixels high, so the page cannot fit and there is something to scroll.
    area.resize(900, 120);
    area.show();
    // Waits for an active window, not just an exposed one, since keyboard focus needs it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
    settle();
    QPushButton* refresh = overview->refreshButton();
    QScrollBar* scroll = area.verticalScrollBar();
    // The button just inside the top of the pane; the controls after it below its edge.
    scroll->setValue(refresh->mapTo(overview, QPoint(0, 0)).y() - 10);
    const int where = scroll->value();
    // At 0 the later comparisons would prove nothing, as a pane that jumped to the top would look
    // unmoved.
    ASSERT_GT(where, 0);

    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_EQ(area.focusWidget(), refresh);
    settle();  // the button's task has made the account busy
    // This is the risky moment. Qt passes the focus on when a focused widget is disabled, and a
    // scroll area brings a newly focused child into view, so the pane could jump here.
    ASSERT_FALSE(refresh->isEnabled());
    EXPECT_EQ(scroll->value(), where);

    models.harness.executor->runAll();
    settle();
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(scroll->value(), where);
    // Once enabled again, the button has the focus back, so a keyboard user can go on from where
    // they were.
    EXPECT_EQ(area.focusWidget(), refresh);
}

TEST_F(OverviewPageTest, DesignPreviewNeitherRefreshesNorWarnsAndMeasuresAtItsCheckTime) {
    // The third argument turns on the demo mode, which brings its own snapshot although no account
    // is passed in.
    AppModel& model = models.make({}, {}, true);
    ASSERT_TRUE(model.demo());
    ASSERT_NE(model.currentSnapshot(), nullptr);
    show(model).show();
    EXPECT_FALSE(page->refreshButton()->isEnabled());
    EXPECT_FALSE(visible("outOfDate"));
    ASSERT_EQ(page->findChildren<PeriodProgress*>().size(), 1);
    // In the demo the progress is measured at the snapshot's check time. The ordinary page uses
    // the current time, as the snapshot test above shows.
    EXPECT_EQ(page->findChildren<PeriodProgress*>().front()->now(),
              model.currentSnapshot()->checkedAt());

    // Demo mode: asking for another cycle fetches nothing and the picker keeps its cycle.
    const int before = page->cyclePicker()->currentIndex();
    // Called directly, past the picker, so the test covers the page's own handling of the request
    // and not just a disabled control.
    page->changeCycle(cycleB);
    settle();
    // Checked after settle, so a refresh that was merely queued would have shown up by now.
    EXPECT_EQ(models.harness.executor->pending(), 0u);
    EXPECT_TRUE(models.harness.services->fetches.empty());
    EXPECT_EQ(page->cyclePicker()->currentIndex(), before);
    EXPECT_EQ(model.currentCycle(), model.currentSnapshot()->selectedCycle());
}

TEST_F(OverviewPageTest, AccountPickerSelectsThroughTheModel) {
    // Only account A has a snapshot, so the card's disappearance shows that the page followed the
    // model to B.
    AppModel& model = models.make({accountA, accountB}, {snapshotOf("a")});
    show(model).show();
    EXPECT_TRUE(visible("costCard"));
    page->accountPicker()->setFocus();
    QTest::keyClick(page->accountPicker(), Qt::Key_Down);
    EXPECT_EQ(model.selectedID(), "b");
    EXPECT_FALSE(visible("costCard"));
    EXPECT_TRUE(texts().contains("No saved billing data yet"));
}

// Products (one of them free) and a total trend, so the page has groups to open.
BillingSnapshot productSnapshotOf(const std::string& id, const char* usage = "3") {
    // The amount is passed in so that a refresh can bring a different figure. It is used for the
    // currency's usage, the paid product and the trend's last point, which must agree.
    const Decimal cost = Decimal::fromString(usage);
    std::vector<UsageProductTotal> products{
        {"Workers Standard (requests)", "USD", cost, "cumulative", true, std::nullopt},
        {"Free thing", "USD", Decimal(0), "cumulative", true, std::nullopt}};
    std::vector<UsageTrend> totalTrends{
        {"USD",
         "",
         {{cycleA.start + 86400, Decimal(1)}, {cycleA.start + 2 * 86400, cost}},
         true,
         "cumulative"}};
    // The last three arguments are the products, an empty list of trends and the trends of the
    // total, which feed the chart and its daily records.
    return BillingSnapshot(id, {cycleA, cycleB}, {{"USD", Decimal(5), cost, Decimal(30), true}},
                           kNow - 3600, true, {}, {}, {}, std::nullopt, false, cycleA, std::nullopt,
                           false, std::nullopt, std::nullopt, products, std::vector<UsageTrend>{},
                           totalTrends);
}

ProductListModel& productList(OverviewPage& page) {
    // The page must have its product list on show: the lookup is dereferenced without a check. The
    // reference is good only as long as that list is not rebuilt.
    return *page.findChild<ProductDetails*>()->model();
}

// The first line of the product list of a kind.
int firstLine(const ProductListModel& model, ProductLineKind kind) {
    // Scans from the top and returns -1 when no line is of this kind. Callers need a snapshot that
    // has such a line.
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row).data(ProductListModel::KindRole).toInt() == static_cast<int>(kind)) {
            return row;
        }
    }
    return -1;
}

// Opens the zero-cost group, the first product's details and the chart's daily records.
void openGroups(OverviewPage& page) {
    // Opening a group may add lines and shift the rows, so the product's row is looked up after
    // the first toggle, not before.
    ProductListModel& model = productList(page);
    model.toggle(firstLine(model, ProductLineKind::zeroCostToggle));
    model.toggle(firstLine(model, ProductLineKind::product));
    page.findChild<DisclosureGroup*>("dailyRecords")->setExpanded(true);
}

// Reports three flags in a fixed order: the USD zero-cost group, the daily records, and whether
// exactly one product has its details open.
std::vector<bool> openStates(OverviewPage& page) {
    const ProductListModel& model = productList(page);
    std::vector<bool> states{model.showZero().contains("USD"),
                             page.findChild<DisclosureGroup*>("dailyRecords")->isExpanded()};
    int openDetails = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex line = model.index(row);
        // The condition adds 1 or 0. The expanded flag counts only on product lines, so an open
        // group's own line is not counted as open details.
        openDetails += line.data(ProductListModel::KindRole).toInt() ==
                           static_cast<int>(ProductLineKind::product) &&
                       line.data(ProductListModel::ExpandedRole).toBool();
    }
    // False for none and also for two or more, so details opened by mistake on another product
    // show up as well.
    states.push_back(openDetails == 1);
    return states;
}

TEST_F(OverviewPageTest, AnotherAccountsRefreshLeavesThePageAsItIs) {
    AppModel& model =
        models.make({accountA, accountB}, {productSnapshotOf("a"), productSnapshotOf("b")});
    show(model).show();
    settle();
    openGroups(*page);
    // The addresses are kept to be compared after the refresh: a rebuilt card would be a new
    // widget.
    const auto* productsCard = page->findChild<QWidget*>("productsCard");
    const auto* costCard = page->findChild<QWidget*>("costCard");

    // A different amount than before, so account B's snapshot really changes and the page has an
    // update it must ignore.
    models.harness.services->fetchAnswers.push_back(productSnapshotOf("b", "4"));
    model.refreshAccount(accountB, cycleA);
    models.harness.executor->runAll();
    settle();
    // Proves that the refresh ran; without it an unchanged page would mean nothing.
    ASSERT_EQ(models.harness.services->fetches.size(), 1u);
    EXPECT_EQ(page->findChild<QWidget*>("productsCard"), productsCard);
    EXPECT_EQ(page->findChild<QWidget*>("costCard"), costCard);  // nothing rebuilt
    EXPECT_EQ(openStates(*page), (std::vector<bool>{true, true, true}));
}

TEST_F(OverviewPageTest, TheSelectedAccountsRefreshKeepsOpenGroupsOfTheSameIdentity) {
    AppModel& model = models.make({accountA, accountB}, {productSnapshotOf("a")});
    show(model).show();
    settle();
    openGroups(*page);

    models.harness.services->fetchAnswers.push_back(productSnapshotOf("a", "4"));
    model.refreshAccount(accountA, cycleA);
    models.harness.executor->runAll();
    settle();
    ASSERT_EQ(models.harness.services->fetches.size(), 1u);
    // The new amount shows that the page has taken the new snapshot, so the groups stayed open
    // through an update and not for lack of one.
    EXPECT_TRUE(shownTexts(*page).contains("$4.00"));  // the new figures are shown
    EXPECT_EQ(openStates(*page), (std::vector<bool>{true, true, true}));

    // Another account on view starts with every group shut.
    model.selectAccount("b");
    settle();
    model.selectAccount("a");
    settle();
    // Going back to the first account does not bring its open groups back: they last only while
    // the account stays on view.
    EXPECT_EQ(openStates(*page), (std::vector<bool>{false, false, false}));
}

TEST_F(OverviewPageTest, LanguageChangeRendersThePageAgain) {
    show(models.make({accountA}, {snapshotOf("a")}));
    EXPECT_TRUE(texts().contains("Current estimated cost"));
    // The override changes before the event is sent, because the page reads the language when it
    // renders again.
    previewLanguageOverride = "zh";
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack.
    QCoreApplication::sendEvent(page.get(), &change);
    settle();
    const QStringList shown = texts();
    EXPECT_TRUE(shown.contains(utf8("费用概览")));
    EXPECT_TRUE(shown.contains(utf8("当前估算费用")));
    EXPECT_FALSE(shown.contains("Current estimated cost"));
    EXPECT_EQ(page->refreshButton()->text(), utf8("刷新"));
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

// The fault: the column took the pane's width with its scroll bar, so the page ran 14 px past
// the viewport and its right margin was 18 px against 32 on the left.
TEST_F(OverviewPageTest, AtTheWindowsMinimumWidthThePageFitsItsViewportWithEqualMargins) {
    // The product snapshot gives the page enough content to be taller than the smallest window,
    // which brings up the scroll bar.
    AppModel& model = models.make({accountA}, {productSnapshotOf("a")});
    SettingsView view(model);
    view.resize(view.minimumSize());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle();
    auto* overview = view.findChild<OverviewPage*>();
    auto* pane = view.findChild<QScrollArea*>();
    ASSERT_TRUE(overview && pane);
    ASSERT_TRUE(pane->verticalScrollBar()->isVisible());  // the case of the fault
    const QWidget* viewport = pane->viewport();
    EXPECT_LE(pane->widget()->width(), viewport->width());
    // The page's rectangle as the viewport sees it, so both margins are measured from the visible
    // edges.
    const QRect shown(overview->mapTo(viewport, QPoint(0, 0)), overview->size());
    EXPECT_EQ(shown.left(), 32);
    // QRect::right() is the last column inside, hence the - 1. In a viewport of 600, a page of 536
    // at 32 ends at column 567, and 599 - 567 gives 32.
    EXPECT_EQ(viewport->width() - 1 - shown.right(), 32);
    // Every card ends inside the page.
    for (const char* name : {"costCard", "trendCard", "productsCard"}) {
        auto* card = overview->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(card, nullptr) << name;
        EXPECT_LE(card->mapTo(overview, QPoint(card->width(), 0)).x(), overview->width()) << name;
    }
}

// A long account name in the Overview's, the panel's and the Budget page's account picker, at
// the window's minimum width: cut with "…" at the end, never mid-letter, the whole name in the
// picker's tooltip.
TEST_F(OverviewPageTest, AccountPickersCutALongNameWithAnEllipsisAndTellItWhole) {
    const std::string name = "Acme Production Billing Account of the Whole Company";
    AppModel& model = models.make({pagetest::cloudflare("a", name), accountB}, {snapshotOf("a")});
    SettingsView view(model);
    view.resize(view.minimumSize());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    settle();
    QComboBox* overviewPicker = view.findChild<OverviewPage*>()->accountPicker();
    // The panel is a window of its own over the same model, so it offers the same long name.
    PanelView panel(model, {});
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QComboBox* panelPicker = panel.findChild<QComboBox*>();
    struct Case {
        const char* where;
        // A function rather than a pointer, because the Budget page's picker can be found only
        // once that page is on view.
        std::function<QComboBox*()> picker;
    };
    // The budget case has to come last: it turns the window away from the Overview, whose picker
    // would then fail the visibility check.
    const Case cases[] = {
        {"overview", [&] { return overviewPicker; }},
        {"panel", [&] { return panelPicker; }},
        {"budget",
         [&] {
             view.setPage(AppPage::budget);
             settle();
             return view.detailPage()->findChild<QComboBox*>(QStringLiteral("accountPicker"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        QComboBox* picker = c.picker();
        ASSERT_NE(picker, nullptr);
        ASSERT_TRUE(picker->isVisible());
        EXPECT_TRUE(picker->currentText().contains(QString::fromStdString(name)));
        EXPECT_TRUE(picker->toolTip().contains(QString::fromStdString(name)))
            << picker->toolTip().toStdString();
        // Mapped to the picker's own window, as the panel and the main window are separate.
        const QRect inWindow(picker->mapTo(picker->window(), QPoint(0, 0)), picker->size());
        EXPECT_TRUE(picker->window()->rect().contains(inWindow));
        const auto* eliding = qobject_cast<const ElidingComboBox*>(picker);
        ASSERT_NE(eliding, nullptr);
        const QString shown = eliding->shownText();
        // U+2068 and U+2069 are the marks that isolate a run of text, so the name's direction does
        // not affect what is around it. The ellipsis must come before the closing mark, inside the
        // run.
        EXPECT_TRUE(shown.startsWith(QStringLiteral("\u2068Acme ")) &&
                    shown.endsWith(QStringLiteral("\u2026\u2069")))
            << shown.toStdString();
        QStyleOptionComboBox option;
        option.initFrom(picker);
        // Asks the style for the part of the combo box left for text, without the frame and the
        // arrow. The cut text has to fit there, not merely within the whole widget.
        const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                            QStyle::SC_ComboBoxEditField, picker);
        EXPECT_LE(picker->fontMetrics().horizontalAdvance(shown), field.width());
    }
    // A name that fits is shown whole, without a tooltip.
    view.setPage(AppPage::overview);
    model.selectAccount("b");
    settle();
    // Fetched again after the page switch, since the earlier pointer may belong to a page that is
    // gone.
    overviewPicker = view.findChild<OverviewPage*>()->accountPicker();
    EXPECT_EQ(qobject_cast<ElidingComboBox*>(overviewPicker)->shownText(),
              QStringLiteral("\u2068Second\u2069"));
    EXPECT_TRUE(overviewPicker->toolTip().isEmpty());
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

// After switching account and pressing Refresh the cards are made anew, later than the list
// below them: Tab went from the pickers to the product list, back up to the trend card, then to
// the pane with no focus drawn. It follows the page from top to bottom, each stop showing that
// it has the focus, the product list one stop.
TEST_F(OverviewPageTest, TabFollowsThePageFromTopToBottomAfterARefresh) {
    AppModel& model =
        models.make({accountA, accountB}, {productSnapshotOf("a"), productSnapshotOf("b")});
    SettingsView view(model);
    view.resize(view.minimumSize());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    settle();
    // The switch and the refresh after it each rebuild parts of the page, which is what can upset
    // the order in which widgets take the focus.
    model.selectAccount("b");
    settle();
    auto* overview = view.findChild<OverviewPage*>();
    models.harness.services->fetchAnswers.push_back(productSnapshotOf("b", "4"));
    QTest::mouseClick(overview->refreshButton(), Qt::LeftButton);
    settle();
    models.harness.executor->runAll();
    settle();
    ASSERT_EQ(models.harness.services->fetches.size(), 1u);

    auto* records = overview->findChild<DisclosureGroup*>(QStringLiteral("dailyRecords"));
    ASSERT_NE(records, nullptr);
    ASSERT_NE(overview->productList(), nullptr);
    // The stops from top to bottom. The records group is represented by its button, the part of it
    // that takes the focus.
    const std::vector<QWidget*> expected{
        overview->accountPicker(), overview->cyclePicker(), overview->refreshButton(),
        records->findChild<QAbstractButton*>(), overview->productList()};
    overview->accountPicker()->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> visited;
    // Two rounds, ten key presses: the second shows that Tab goes from the list straight back to
    // the account picker, with no stop in between.
    for (std::size_t i = 0; i < 2 * expected.size(); ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        visited.push_back(focused);
        // Drawn with the focus the key gave it, then without: the stop shows it has it.
        const QImage withFocus = focused->grab().toImage();
        QTest::keyClick(focused, Qt::Key_Tab);
        settle();
        // The first stop is left out because setFocus put the focus there, not the Tab key. The
        // second round checks that same widget.
        if (i > 0) {
            EXPECT_NE(focused->grab().toImage(), withFocus)
                << i << ": " << focused->metaObject()->className();
        }
    }
    std::vector<QWidget*> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(visited, twice);

    // Shift+Tab walks back up.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), overview->productList());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), expected[3]);
}

}  // namespace
}  // namespace spendlark
