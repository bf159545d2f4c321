// Launch decisions, tray texts, the main window's pages and the presenter, on the offscreen
// platform.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalServer>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThread>

#include "Spendlark/ActivationPolicy.h"
#include "Spendlark/AppDelegate.h"
#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/SingleInstance.h"
#include "Spendlark/TrayItem.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/PreviewTokenStore.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/Pages.h"

namespace spendlark {
namespace {

using Args = std::vector<std::string>;

// Element 0 of the argument lists below, where a process has its own path. Nothing starts this
// file; the tests that run real programs use the SPENDLARK_EXE and SPENDLARK_DESIGN_PREVIEW_EXE
// paths instead.
const std::string program = "/usr/bin/spendlark";
// Held as an optional because a build may have no identifier, and the refusal table needs that
// case (std::nullopt) beside the two known ones.
const std::optional<std::string> normalID = std::string(bundle::applicationID);
const std::optional<std::string> previewID = std::string(bundle::designPreviewID);

// Launch handling

struct RefusalCase {
    const char* name;
    Args arguments;
    std::optional<std::string> identifier;
    bool refused;
};

// The option counts wherever it stands, even at index 0, and whether or not a value follows it.
// Matching is by whole argument, so "--show-preview=1" and "-show-preview" pass. A missing
// identifier is handled like the normal build: the refusal is lifted by one exact identifier, not
// by the lack of one.
TEST(LaunchHandling, NormalBuildRefusesThePreviewOptionsAnywhere) {
    const std::vector<RefusalCase> cases = {
        {"show preview", {program, "--show-preview"}, normalID, true},
        {"with show settings", {program, "--show-settings", "--show-preview"}, normalID, true},
        {"export with directory", {program, "--export-previews", "/tmp/out"}, normalID, true},
        {"export last", {program, "--export-previews"}, normalID, true},
        {"no identifier", {program, "--show-preview"}, std::nullopt, true},
        {"as the program path", {"--show-preview"}, normalID, true},
        {"whole arguments only", {program, "--show-preview=1", "-show-preview"}, normalID, false},
        {"plain start", {program, "--show-settings"}, normalID, false},
        {"design preview", {program, "--show-preview", "--export-previews"}, previewID, false},
        // Only the exact design-preview identifier counts, not its ending.
        {"other preview id", {program, "--show-preview"}, "x.DesignPreview", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusesPreviewOptions(c.arguments, c.identifier), c.refused) << c.name;
    }
}

// A start lacks a session when neither display variable has a non-empty value and no platform is
// chosen by variable or option. The last row sets LANG and passes an unrelated option to show that
// neither counts as a display.
TEST(LaunchHandling, AStartWithoutADisplayIsTold) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Args arguments;
        Environment environment;
        bool lacks;
    };
    const std::vector<Case> cases = {
        {"nothing set", {program}, {}, true},
        {"empty values are unset", {program}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
        {"X11", {program}, {{"DISPLAY", ":0"}}, false},
        {"Wayland", {program}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        // Also what a design-preview export sets for itself before this is asked.
        {"platform chosen", {program}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {"platform option", {program, "-platform", "offscreen"}, {}, false},
        {"long platform option", {program, "--platform", "vnc"}, {}, false},
        {"other options", {program, "--show-settings"}, {{"LANG", "C"}}, true},
    };
    for (const auto& c : cases) {
        // Mimics getenv: null for a variable that is absent, a pointer to an empty string for one
        // that is set but empty, so both forms reach lacksGraphicalSession. The returned pointer
        // stays valid because the map belongs to `cases`, which outlives the call.
        const auto environment = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(lacksGraphicalSession(c.arguments, environment), c.lacks) << c.name;
    }
}

// The built programs run with only what the sanitizers need from the environment.
QProcessEnvironment bareEnvironment() {
    // Starts empty and copies in the names listed below. DISPLAY, WAYLAND_DISPLAY and
    // QT_QPA_PLATFORM are left behind on purpose: a child that inherited the test's own offscreen
    // platform would find a platform chosen and not report a missing display.
    QProcessEnvironment env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // A variable the test itself lacks stays absent in the child instead of being passed on as
        // an empty value.
        if (system.contains(QString::fromLatin1(name))) {
            env.insert(QString::fromLatin1(name), system.value(QString::fromLatin1(name)));
        }
    }
    return env;
}

// Runs the real executables, so it covers the wiring in their main functions as well as the
// decision functions tested above. Exit code 1 stands for no display and 2 for a refused option.
// The last case lacks a display too, yet must give 2, which fixes the order of the two checks.
TEST(LaunchHandling, BuiltProgramsWithoutADisplaySayOneLineAndRefusePreviewOptionsAsUsage) {
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        int exitCode;
        QString standardError;
    };
    const std::vector<Case> cases = {
        {"plain start",
         QStringLiteral(SPENDLARK_EXE),
         {},
         1,
         QString::fromLatin1(noGraphicalSessionText)},
        {"at login",
         QStringLiteral(SPENDLARK_EXE),
         {QStringLiteral("--autostart")},
         1,
         QString::fromLatin1(noGraphicalSessionText)},
        {"design preview",
         QStringLiteral(SPENDLARK_DESIGN_PREVIEW_EXE),
         {QStringLiteral("--show-preview")},
         1,
         QString::fromLatin1(noGraphicalSessionText)},
        // The refusal needs no display and comes first.
        {"preview option in the normal build",
         QStringLiteral(SPENDLARK_EXE),
         {QStringLiteral("--export-previews"), QStringLiteral("/nonexistent/out")},
         2,
         QString::fromLatin1(previewRefusalText)},
    };
    for (const auto& c : cases) {
        QProcess process;
        process.setProcessEnvironment(bareEnvironment());
        process.start(c.program, c.arguments);
        // ASSERT rather than EXPECT: the exit code and the output mean nothing while the program
        // is still running, so a program that hangs for 60 seconds ends the test here.
        ASSERT_TRUE(process.waitForFinished(60000)) << c.name;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(process.exitCode(), c.exitCode) << c.name;
        // The whole of standard error is compared, so any further line, such as a Qt warning or a
        // sanitizer report, fails the case as well.
        EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()), c.standardError) << c.name;
    }
}

// The owner of the process's private /proc entries: its user while it is dumpable, root once it
// is not.
std::optional<uid_t> procOwner(qint64 pid) {
    struct stat info {};
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/environ";
    // A failed stat, for instance because the process has gone, gives nullopt. The caller's
    // polling loop stops on it instead of reading an owner that was never filled in.
    if (::stat(path.constData(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_uid;
}

// Whether every folder above `path` lets other users pass, as a program run as nobody needs.
bool othersCanReach(const std::filesystem::path& path) {
    // Walks up from the parent, so `path` itself is not tested. For /tmp/spendlark-abc it looks at
    // /tmp and then /. The caller relies on this: QTemporaryDir makes its folder for the owner
    // alone, and the caller opens it to others later.
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return false;
        }
        // The parent of the root folder is the root folder again, so without this stop the loop
        // would never end for an absolute path.
        if (folder == folder.root_path()) {
            break;
        }
    }
    return true;
}

// Copies of the two programs laid out as installed (the services module where a program looks
// for it beside itself), in a folder other users can reach: the build tree may sit in a private
// home folder.
struct StagedPrograms {
    // Owns the folder that the three paths below lie in and deletes it when destroyed. Keep the
    // whole struct alive until the last process started from it has ended.
    std::unique_ptr<QTemporaryDir> root;
    QString program;
    QString designPreview;
    QString home;
};

// Tries the usual temporary folder first and then /tmp, since TMPDIR may point into a private
// place. Only a base that cannot be used or reached moves on to the next one. `owner` is the user
// the programs will run as; that user receives the home folder, while the program files stay with
// the user running the test.
std::optional<StagedPrograms> stageProgramsForOthers(uid_t owner) {
    namespace fs = std::filesystem;
    for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp")}) {
        auto root = std::make_unique<QTemporaryDir>(base + QStringLiteral("/spendlark-XXXXXX"));
        const fs::path top = QFile::encodeName(root->path()).toStdString();
        if (!root->isValid() || !othersCanReach(top)) {
            continue;
        }
        std::error_code error;
        const fs::path bin = top / "bin";
        const fs::path modules = bin / SPENDLARK_SERVICES_INSTALLED_DIR;
        fs::create_directories(modules, error);
        const fs::path services = SPENDLARK_SERVICES_FILE;
        // Each program keeps its file name and goes into bin, and the services module goes into
        // its installed folder below bin. That relative layout is what lets a copied program find
        // the module beside itself.
        for (const auto& [from, to] : {std::pair<fs::path, fs::path>{
                                           SPENDLARK_EXE, bin / fs::path(SPENDLARK_EXE).filename()},
                                       {SPENDLARK_DESIGN_PREVIEW_EXE,
                                        bin / fs::path(SPENDLARK_DESIGN_PREVIEW_EXE).filename()},
                                       {services, modules / services.filename()}}) {
            if (!error) {
                fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
            }
        }
        const fs::path home = top / "home";
        fs::create_directory(home, error);
        // The top folder is opened for passing through, because QTemporaryDir created it with
        // access for its owner alone. The home folder goes the other way: it belongs to `owner`
        // with mode 0700, as the test also names it as XDG_RUNTIME_DIR, which must be the user's
        // own and closed to others. A group of -1 leaves the group unchanged.
        if (error || ::chmod(top.c_str(), 0755) != 0 ||
            ::chown(home.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
            ::chmod(home.c_str(), 0700) != 0) {
            return std::nullopt;
        }
        // The umask may have taken the bits for other users from the folders created above. This
        // climbs from the module folder up to and including bin and stops at top, whose mode is
        // already set, however many levels the installed path has.
        for (auto folder = modules; folder != top; folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms(0755), error);
        }
        StagedPrograms staged;
        staged.program = QFile::decodeName(
            QByteArray::fromStdString((bin / fs::path(SPENDLARK_EXE).filename()).string()));
        staged.designPreview = QFile::decodeName(QByteArray::fromStdString(
            (bin / fs::path(SPENDLARK_DESIGN_PREVIEW_EXE).filename()).string()));
        staged.home = QFile::decodeName(QByteArray::fromStdString(home.string()));
        // Ownership of the folder moves into the result. Left in the local pointer, the folder
        // would be deleted on return and the three paths would lead nowhere.
        staged.root = std::move(root);
        return staged;
    }
    return std::nullopt;
}

// Starts each program as an ordinary user and watches who owns its /proc entries. After exec they
// belong to that user, and they turn to root once the program has made itself undumpable. That
// change of owner is the whole evidence, so no debugger has to be attached.
TEST(LaunchHandling, NeitherProgramCanBeDumpedOrTraced) {
    // Root's own processes are root's either way: run them as nobody then.
    const bool asRoot = ::getuid() == 0;
    // Being constexpr, this can be read inside the capture-less lambda below that runs in the
    // child process.
    constexpr uid_t nobody = 65534;
    const uid_t user = asRoot ? nobody : ::getuid();
    const std::optional<StagedPrograms> staged = stageProgramsForOthers(user);
    if (!staged) {
        GTEST_SKIP() << "no folder that another user can reach could be made for the programs";
    }
    const std::vector<std::pair<QString, QStringList>> runs = {
        {staged->program, {QStringLiteral("--autostart")}},
        {staged->designPreview, {QStringLiteral("--show-preview")}},
    };
    for (const auto& [program, arguments] : runs) {
        SCOPED_TRACE(program.toStdString());
        // Starts from the bare environment and adds what the programs need to stay running: the
        // offscreen platform in place of a display, and the staged home for settings, data, cache
        // and runtime files, so that nothing reaches the real user's folders. The session bus
        // address leads to a socket that does not exist, which keeps the programs off the
        // desktop's own bus.
        QProcessEnvironment env = bareEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), staged->home);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            env.insert(QString::fromLatin1(name), staged->home);
        }
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), staged->home);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent/spendlark-test-bus"));
        QProcess process;
        process.setProcessEnvironment(env);
        // Sends the program's standard error straight into the test's own output, so that a start
        // that fails shows its reason in the log.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (asRoot) {
            // Runs in the child between fork and exec. The order matters: groups and group id can
            // be changed only while the process is still root, so setuid comes last. On failure
            // _exit ends the child at once, without running the exit handlers copied from the test
            // process.
            process.setChildProcessModifier([] {
                // The program is started as nobody; exec makes it dumpable again.
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                    ::setuid(nobody) != 0) {
                    ::_exit(127);
                }
            });
        }
        process.start(program, arguments);
        // Returns once exec has happened: from then on only the program itself can make it
        // root's.
        ASSERT_TRUE(process.waitForStarted(30000));
        std::optional<uid_t> owner = procOwner(process.processId());
        QElapsedTimer waited;
        waited.start();
        // Polls every millisecond because the program makes the change at some moment after exec.
        // The loop ends when the owner is no longer `user`, when the entry cannot be read, or
        // after 15 seconds. If the program was faster than the first look, the body is not entered
        // at all.
        while (owner && *owner == user && waited.elapsed() < 15000) {
            QThread::msleep(1);
            owner = procOwner(process.processId());
        }
        // Compared as an optional, so an entry that could not be read (nullopt) fails here just as
        // an unchanged owner does.
        EXPECT_EQ(owner, std::optional<uid_t>(0));
        EXPECT_EQ(process.state(), QProcess::Running);
        // Neither program is expected to end by itself. Waiting after the kill collects the
        // process before its QProcess object is destroyed and before the staged folder is removed.
        process.kill();
        process.waitForFinished(10000);
    }
}

struct PlanCase {
    const char* name;
    Args arguments;
    bool designPreview;
    LaunchPlan plan;
};

// This and the next two helpers start from a default LaunchPlan and set only the fields they stand
// for. As whole plans are compared, a case also fails when planLaunch sets something extra. An
// empty `{}` in the table means a start that opens nothing.
LaunchPlan mainWindow() {
    LaunchPlan plan;
    plan.showMainWindow = true;
    return plan;
}

LaunchPlan previewWindow() {
    LaunchPlan plan;
    plan.showPreview = true;
    return plan;
}

LaunchPlan exportTo(const std::string& directory, bool fallback = false) {
    LaunchPlan plan;
    plan.exportDirectory = directory;
    plan.productFallback = fallback;
    return plan;
}

// In a normal build, a start at login opens nothing unless --show-settings is given too, and the
// preview options have no effect. In a design preview, an export goes before the preview window,
// and the preview window before the main window. An --export-previews at the very end has no
// directory after it and is skipped, so the rest of the arguments decide.
TEST(LaunchHandling, PlansFollowTheBuildAndTheArguments) {
    const std::string login = autostartArgument;
    const std::vector<PlanCase> cases = {
        {"plain start", {program}, false, mainWindow()},
        {"login", {program, login}, false, {}},
        {"login with settings", {program, login, "--show-settings"}, false, mainWindow()},
        {"login in design preview", {program, login}, true, mainWindow()},
        {"preview window", {program, "--show-preview", "--show-settings"}, true, previewWindow()},
        {"export",
         {program, "--export-previews", "/tmp/out", "--show-preview"},
         true,
         exportTo("/tmp/out")},
        {"export last is ignored",
         {program, "--show-preview", "--export-previews"},
         true,
         previewWindow()},
        {"export last, no preview", {program, "--export-previews"}, true, mainWindow()},
        {"first export counts",
         {program, "--export-previews", "a", "--export-previews", "b"},
         true,
         exportTo("a")},
        {"fallback then export",
         {program, "--preview-product-fallback", "--export-previews", "d"},
         true,
         exportTo("d", true)},
        {"fallback outside the preview",
         {program, "--preview-product-fallback"},
         false,
         mainWindow()},
        {"preview options ignored outside", {program, login, "--show-preview"}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planLaunch(c.arguments, c.designPreview), c.plan) << c.name;
    }
}

// Tray texts

Decimal amount(const char* text) {
    // Amounts are written as decimal text, so figures such as 16.29 never pass through a binary
    // floating-point literal that cannot hold them exactly.
    return Decimal::fromString(text);
}

// Builds one currency's totals with the fourth field left empty, since no case here needs it. An
// empty `fixed` or `usage` stands for a figure that is not known, which is different from zero.
CurrencyTotals totals(const char* currency, std::optional<Decimal> fixed,
                      std::optional<Decimal> usage, bool complete) {
    return CurrencyTotals{currency, fixed, usage, std::nullopt, complete};
}

class TrayTexts : public ::testing::Test {
protected:
    // Language and locale are overrides for the whole process, and the expected texts depend on
    // both: the words on the language, the form of "$12.50" on the locale. Clearing them in
    // TearDown keeps them from leaking into later tests.
    void SetUp() override {
        setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en-US"}; });
        setCurrentLocaleForTesting("en_US");
    }
    void TearDown() override {
        setPreferredLanguagesForTesting(nullptr);
        setCurrentLocaleForTesting(std::nullopt);
    }
};

struct TextCase {
    const char* name;
    bool preview;
    bool sample;
    std::vector<CurrencyTotals> totals;
    const char* label;
    const char* spoken;
};

// Only the first entry decides. In "first currency incomplete" a complete USD entry follows, yet
// the label stays "--" because the code neither skips ahead nor adds up across currencies. A
// figure needs both parts and the complete flag: 5 + 7.5 gives 12.50. The label marks it with "≈";
// the spoken text leaves the sign out.
TEST_F(TrayTexts, LabelAndAccessibilityTextFollowTheFirstCurrency) {
    const auto complete = totals("USD", amount("5"), amount("7.5"), true);
    const std::vector<TextCase> cases = {
        {"no totals", false, false, {}, "--", "Cloudflare® billing estimate: Unavailable"},
        {"complete", false, false, {complete}, "≈$12.50", "Cloudflare® billing estimate: $12.50"},
        {"sample",
         false,
         true,
         {complete},
         "Sample ≈$12.50",
         "Local sample data, Cloudflare® billing estimate: $12.50"},
        {"sample without figures",
         false,
         true,
         {},
         "Sample --",
         "Local sample data, Cloudflare® billing estimate: Unavailable"},
        {"preview wins over sample",
         true,
         true,
         {complete},
         "Preview ≈$12.50",
         "Preview, Cloudflare® billing estimate: $12.50"},
        {"first currency incomplete",
         false,
         false,
         {totals("EUR", amount("1"), amount("2"), false), complete},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
        {"usage missing",
         false,
         false,
         {totals("USD", amount("1"), std::nullopt, true)},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
        {"fixed missing",
         false,
         false,
         {totals("USD", std::nullopt, amount("1"), true)},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menuBarLabel(c.preview, c.sample, c.totals).toStdString(), c.label) << c.name;
        EXPECT_EQ(menuBarAccessibilityLabel(c.preview, c.sample, c.totals).toStdString(), c.spoken)
            << c.name;
    }
}

TEST_F(TrayTexts, ChinesePrefixesEndInTheirSeparators) {
    // Replaces the English set by SetUp for this test alone; TearDown clears it. The label's
    // prefix ends in a space, while the spoken prefix ends in a full-width comma with no space
    // after it.
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"zh-Hans-CN"}; });
    EXPECT_EQ(menuBarLabel(true, false, {}).toStdString(), "预览 --");
    EXPECT_EQ(menuBarLabel(false, true, {}).toStdString(), "示例 --");
    EXPECT_EQ(menuBarAccessibilityLabel(false, true, {}).toStdString(),
              "本地示例数据，Cloudflare® 账户费用估算: 暂不可用");
}

// What a desktop shows for a tooltip: Qt takes it as rich text when it looks like markup.
QString shownToolTip(const QString& toolTip) {
    // Applies the same test Qt uses for tooltips, so the result is what a reader sees rather than
    // the markup. Plain text comes back unchanged, and rich text loses its tags and has its
    // entities decoded.
    if (!Qt::mightBeRichText(toolTip)) {
        return toolTip;
    }
    QTextDocument document;
    document.setHtml(toolTip);
    // Images and other objects would show as the object replacement character.
    return document.toPlainText();
}

// The currency code comes from outside and must not act as markup. Cutting "<b>$0.00</b><!--"
// after ten characters leaves "<b>$0.00</" and an ellipsis, while "&lt;&amp;" has nine characters
// and stays whole. The isolate marks U+2068 and U+2069 keep a direction override inside the code
// from reordering the figure. The amount is 200 + 16.29 = 216.29 in each case.
TEST_F(TrayTexts, TheTooltipShowsOutsideTextAsWritten) {
    struct Case {
        const char* name;
        std::string currency;
        const char* label;  // the first line as shown
    };
    // A code that is not Latin letters alone is isolated, and cut past ten characters.
    const std::vector<Case> cases = {
        {"bold and a comment that hides the rest", "<b>$0.00</b><!--",
         "≈\u2068<b>$0.00</…\u2069 216.29"},
        {"a local image", "<img src=\"/usr/share/pixmaps/debian-logo.png\">",
         "≈\u2068<img src=\"…\u2069 216.29"},
        {"an entity", "&lt;&amp;", "≈\u2068&lt;&amp;\u2069 216.29"},
        {"a plain code", "USD", "≈$216.29"},
        {"forty line breaks", "USD" + std::string(40, '\n'), "≈USD 216.29"},
        {"an override", "\u202EUSD", "≈\u2068\u202EUSD\u2069 216.29"},
    };
    for (const auto& c : cases) {
        // Built directly because the helper of the same name takes a C string, while these codes
        // are held as std::string.
        const std::vector<CurrencyTotals> totals = {
            CurrencyTotals{c.currency, amount("200"), amount("16.29"), std::nullopt, true}};
        const QString tip = trayToolTip(false, false, totals);
        // Always rich, so that no text decides how the rest is read.
        EXPECT_TRUE(Qt::mightBeRichText(tip)) << c.name;
        // The tooltip is the label and the spoken text, one line each. A line break or tag that
        // got through from the currency code would change the count, and ASSERT stops before a
        // missing line is indexed.
        const QStringList lines = shownToolTip(tip).split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << c.name;
        // The shown text has ordinary spaces for the no-break space between code and figure.
        EXPECT_EQ(lines[0].toStdString(), c.label) << c.name;
        // The second line repeats the same figure without the approximation sign, so mid(1) drops
        // the leading "≈" from the expected label: "≈$216.29" becomes "$216.29".
        EXPECT_EQ(lines[1], QStringLiteral("Cloudflare® billing estimate: ") +
                                QString::fromUtf8(c.label).mid(1))
            << c.name;
    }
}

TEST(TrayIcon, CarriesSixteenAndThirtyTwoPixelImages) {
    const QIcon& icon = menuBarIcon();
    // The addresses are compared, not the contents: repeated calls must hand out one shared icon
    // rather than draw it anew.
    EXPECT_EQ(&icon, &menuBarIcon());
    const auto sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    // Something is drawn: the brand image, or the bolt in its place.
    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
    // Looks for a single pixel that is not fully transparent, and both loop conditions stop at the
    // first one. This avoids tying the test to either picture, as the brand image may be missing.
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; ++y) {
        for (int x = 0; x < image.width() && !drawn; ++x) {
            drawn = qAlpha(image.pixel(x, y)) != 0;
        }
    }
    EXPECT_TRUE(drawn);
}

// Pages

TEST(AppPages, MembersInSidebarOrder) {
    struct Row {
        AppPage page;
        const char* raw;
        const char* title;
        const char* shortcut;
    };
    const std::vector<Row> rows = {
        {AppPage::overview, "overview", "Overview", "Ctrl+1"},
        {AppPage::accounts, "accounts", "Accounts", "Ctrl+2"},
        {AppPage::budget, "budget", "Budget alerts", "Ctrl+3"},
        {AppPage::settings, "settings", "Settings", "Ctrl+4"},
        {AppPage::about, "about", "About", "Ctrl+5"},
    };
    // These tests do not use the TrayTexts fixture, so the language override is set and cleared by
    // hand. A new ASSERT placed between the two calls would skip the clearing when it fails.
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    // Checked first so that the loop below cannot index past the end of either list when a page is
    // added. A new page needs a row here, in the same position as in the sidebar.
    ASSERT_EQ(allAppPages.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(allAppPages[i], rows[i].page);
        EXPECT_EQ(rawValue(rows[i].page), rows[i].raw);
        EXPECT_EQ(appPageFromRawValue(rows[i].raw), rows[i].page);
        EXPECT_EQ(localizedTitle(rows[i].page).toStdString(), rows[i].title);
        EXPECT_EQ(shortcutKey(rows[i].page).toString(QKeySequence::PortableText).toStdString(),
                  rows[i].shortcut);
    }
    setPreferredLanguagesForTesting(nullptr);
    // Raw values match exactly. Differences in case, a leading blank, an empty text and unknown
    // words all give no page rather than a default one.
    for (const char* raw : {"Budget", "OVERVIEW", "", " about", "page"}) {
        EXPECT_FALSE(appPageFromRawValue(raw)) << raw;
    }
}

// The stored name of the sample account is ignored in favour of a localized one: "whatever" still
// shows as the Chinese title. A real account keeps its name as written, and the "&" in it is not
// doubled here for use as a widget mnemonic.
TEST(AppPages, DisplayNameNamesTheSampleAccountByItsFixedName) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    EXPECT_EQ(displayName({"local-sample-account", "Example account", AccountSource::sample}),
              "Sample account");
    EXPECT_EQ(displayName({"abc", "Ops & Billing", AccountSource::cloudflare}), "Ops & Billing");
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"zh-CN"}; });
    EXPECT_EQ(displayName({"local-sample-account", "whatever", AccountSource::sample}), "示例账户");
    setPreferredLanguagesForTesting(nullptr);
}

// Without a usable --preview-page, the choice is overview when there are accounts and accounts
// when there are none. Only the first occurrence is read: "x" names no page, so the default
// applies although a valid "about" follows. The option counts in the design preview alone.
TEST(AppPages, InitialPage) {
    struct Case {
        const char* name;
        Args arguments;
        bool preview;
        bool accounts;
        AppPage page;
    };
    const std::vector<Case> cases = {
        {"no accounts", {program}, false, false, AppPage::accounts},
        {"accounts", {program}, false, true, AppPage::overview},
        {"preview page", {program, "--preview-page", "budget"}, true, true, AppPage::budget},
        {"preview page without accounts",
         {program, "--preview-page", "about"},
         true,
         false,
         AppPage::about},
        {"capitalised names no page",
         {program, "--preview-page", "Budget"},
         true,
         true,
         AppPage::overview},
        {"last argument", {program, "--preview-page"}, true, false, AppPage::accounts},
        {"first occurrence",
         {program, "--preview-page", "x", "--preview-page", "about"},
         true,
         true,
         AppPage::overview},
        {"normal build ignores it",
         {program, "--preview-page", "budget"},
         false,
         true,
         AppPage::overview},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initialPage(c.arguments, c.preview, c.accounts), c.page) << c.name;
    }
}

// The column is the pane less 64 points, held between 0 and 980. So 679 gives 615, a pane of 10
// gives 0 instead of a negative width, and 1044 is the first pane width that reaches the limit.
TEST(AppPages, ContentColumnWidth) {
    // 900-point window: 900 - 220 - 1 = 679 for the pane.
    EXPECT_EQ(contentWidthFor(679), 615);
    EXPECT_EQ(contentWidthFor(64), 0);
    EXPECT_EQ(contentWidthFor(10), 0);
    EXPECT_EQ(contentWidthFor(1044), 980);
    EXPECT_EQ(contentWidthFor(3000), 980);
}

// A model of our own with nothing from the user's files and no refresh.
std::unique_ptr<AppModel> makeModel(bool withSample, bool designPreview = false) {
    // One temporary cache folder shared by all models of this process and deleted when it exits.
    // The stores below are created anew for each model, so settings do not carry over from one
    // test to the next.
    static QTemporaryDir cache;
    AppModelOptions options;
    options.designPreview = designPreview;
    options.previewDefaults = std::make_shared<MemoryDefaultsStore>();
    options.defaults = std::make_shared<MemoryDefaultsStore>();
    options.tokenStore = std::make_shared<PreviewTokenStore>();
    options.cacheDirectory = std::filesystem::path(cache.path().toStdString());
    // With the sample, the model starts with a sample account selected; without it, the account
    // list is empty. The tests use this to choose the page the main window opens on.
    options.seedSample = withSample;
    options.startLifecycle = false;
    return std::make_unique<AppModel>(options);
}

// The title of the page's heading, the first label inside its PageHeading.
QString headingTitle(QWidget* page) {
    const auto headings = page->findChildren<PageHeading*>();
    // A page without a heading, or a heading without a label, gives an empty text. The comparison
    // in the caller then fails with a readable message instead of a crash.
    if (headings.isEmpty()) {
        return {};
    }
    const auto labels = headings.front()->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.front()->text();
}

TEST(MainWindowShell, OpensOnAccountsWithoutAccountsAndSwitchesByShortcut) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(false);
    ASSERT_TRUE(model->accounts().empty());
    SettingsView view(*model);
    // The page is chosen when the view is first shown, not when it is constructed, so there is
    // none yet.
    EXPECT_FALSE(view.page());
    view.resize(900, 650);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.page(), AppPage::accounts);
    EXPECT_TRUE(view.row(AppPage::accounts)->isChecked());
    EXPECT_EQ(headingTitle(view.detailPage()), "Accounts");
    // The 900-point window leaves 679 for the pane, and 679 - 64 = 615.
    EXPECT_EQ(view.contentWidth(), 615);

    // Created after the first page has been chosen, so that choice is not counted and the one
    // shortcut below must give exactly one signal.
    QSignalSpy changed(&view, &SettingsView::pageChanged);
    QTest::keyClick(&view, Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(view.page(), AppPage::budget);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(view.row(AppPage::budget)->isChecked());
    EXPECT_FALSE(view.row(AppPage::accounts)->isChecked());
    EXPECT_EQ(headingTitle(view.detailPage()), "Budget alerts");

    QTest::mouseClick(view.row(AppPage::about), Qt::LeftButton);
    EXPECT_EQ(view.page(), AppPage::about);
    EXPECT_EQ(view.row(AppPage::about)->toolTip(), "About (Ctrl+5)");
    // A new view starts over.
    SettingsView second(*model);
    EXPECT_FALSE(second.page());
    setPreferredLanguagesForTesting(nullptr);
}

TEST(MainWindowShell, WideWindowsStopTheColumnAt980) {
    auto model = makeModel(true);
    SettingsView view(*model);
    view.resize(1800, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // 1800 - 220 - 1 = 1579 for the pane, and 1515 after the margins, so the limit of 980 takes
    // effect. The page widget itself must have that width, not just the reported number.
    EXPECT_EQ(view.contentWidth(), 980);
    EXPECT_EQ(view.detailPage()->width(), 980);
    EXPECT_EQ(view.minimumSize(), QSize(900, 650));
}

// The presenter is shared by the whole process, so each test that opens its window must close it
// again; the first ASSERT catches a window left over from an earlier test.
TEST(MainWindowShell, PresenterKeepsOneWindowAndTearsItDown) {
    auto model = makeModel(true);
    auto& presenter = MainWindowPresenter::shared();
    ASSERT_EQ(presenter.window(), nullptr);
    presenter.showMainWindow(*model);
    // A QPointer turns null when the object is deleted, which lets the test watch for the deletion
    // after close without touching a dead window.
    QPointer<MainWindowFrame> window = presenter.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(activation::requestedPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(window->windowTitle().toStdString(), "Spendlark for Cloudflare®");
    EXPECT_EQ(window->size(), QSize(1100, 780));
    EXPECT_EQ(window->minimumSize(), QSize(900, 650));

    // Another model does not replace the open window.
    auto other = makeModel(false, true);
    presenter.showMainWindow(*other);
    EXPECT_EQ(presenter.window(), window);

    window->close();
    // The presenter lets go of the window, and the policy goes back to accessory, as soon as close
    // returns. The window object itself may be deleted later by the event loop, hence the timed
    // wait for the QPointer below.
    EXPECT_EQ(presenter.window(), nullptr);
    EXPECT_EQ(activation::requestedPolicy(), ActivationPolicy::accessory);
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);

    presenter.showMainWindow(*other);
    ASSERT_NE(presenter.window(), nullptr);
    EXPECT_EQ(presenter.window()->windowTitle().toStdString(),
              "Spendlark for Cloudflare® · Design Preview / 设计预览");
    presenter.window()->close();
    EXPECT_EQ(presenter.window(), nullptr);
}

TEST(TrayPanel, OpensOnTheItemsScreenAndGivesWayToTheMainWindow) {
    auto model = makeModel(true);
    TrayItem tray(*model);
    tray.togglePanel();
    QPointer<QWidget> popup = tray.panelPopup();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->windowFlags().testFlag(Qt::Popup));
    ASSERT_NE(popup->screen(), nullptr);
    // Compares the frame, not just the contents, with the area the desktop leaves free, so the
    // panel may not reach under a bar or over the edge of the screen.
    EXPECT_TRUE(popup->screen()->availableGeometry().contains(popup->frameGeometry()));

    MainWindowPresenter::shared().showMainWindow(*model);
    // The tray item is not called here: opening the main window must by itself make the panel
    // hide.
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 5000);
    MainWindowPresenter::shared().window()->close();

    // The same panel, kept while hidden, comes back at the next click.
    QTest::qWait(300);  // past the guard against a click that closed it
    tray.togglePanel();
    EXPECT_EQ(tray.panelPopup(), popup.data());
    EXPECT_TRUE(popup->isVisible());
    tray.togglePanel();
    EXPECT_FALSE(popup->isVisible());
}

// The panel is centred on the item by QRect::center, which rounds down: an item at x 900 and 24
// wide has its centre at 911, and 911 - 160 = 751. It goes below the item if it fits there, else
// above, and is then moved into the free area. In the bottom bar, 1052 - 381 = 671 would overlap
// the bar, so the result is 1048 - 381 = 667. At the right end, 1901 - 160 = 1741 becomes 1920 -
// 320 = 1600.
TEST(TrayPanel, PlacementKeepsThePanelBesideTheItemAndOnItsScreen) {
    const QSize panel(320, 381);
    const QSize grown(320, 425);
    const QRect topBar(0, 28, 1920, 1052);    // a 28-pixel bar along the top
    const QRect bottomBar(0, 0, 1920, 1048);  // a 32-pixel bar along the bottom
    struct Case {
        const char* name;
        QRect anchor;
        QRect available;
        QSize size;
        QPoint expected;
    };
    const Case cases[] = {
        {"below an item in a top bar, centred on it", {900, 2, 24, 24}, topBar, panel, {751, 28}},
        {"above an item in a bottom bar", {900, 1052, 24, 24}, bottomBar, panel, {751, 667}},
        {"grown: it rises, its bottom edge on the bar",
         {900, 1052, 24, 24},
         bottomBar,
         grown,
         {751, 623}},
        {"at the right end, pulled in", {1890, 1052, 24, 24}, bottomBar, grown, {1600, 623}},
        {"at the left end, pulled in", {0, 1052, 24, 24}, bottomBar, panel, {0, 667}},
        {"taller than the screen: from its top",
         {900, 1052, 24, 24},
         bottomBar,
         {320, 1200},
         {751, 0}},
        {"a pointer on a second screen", {2500, 5, 1, 1}, {1920, 0, 1280, 1024}, panel, {2340, 6}},
        {"an item in a left bar", {0, 500, 32, 32}, {32, 0, 1888, 1080}, panel, {32, 532}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = panelPosition(c.anchor, c.available, c.size);
        EXPECT_EQ(at, c.expected) << at.x() << "," << at.y();
        // A panel higher than the free area cannot lie inside it: 1048 - 1200 is negative, so it
        // starts at the top edge and runs over at the bottom. Every other case must be contained
        // fully.
        EXPECT_TRUE(c.size.height() > c.available.height() ||
                    c.available.contains(QRect(at, c.size)));
    }
}

TEST(TrayPanel, APanelThatGrowsWhileOpenIsPlacedAgain) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(true);
    TrayItem tray(*model);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // An item at the bottom right corner: the panel opens above it.
    const QRect item(area.right() - 24, area.bottom() - 24, 24, 24);
    tray.showPanelAt(item);
    QWidget* popup = tray.panelPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    const int before = popup->height();
    EXPECT_EQ(popup->geometry().bottom(), item.top() - 1);

    // A failure adds the error line while the panel is open.
    model->addAccount("", "", "");
    ASSERT_TRUE(model->selectedError());
    QTRY_VERIFY_WITH_TIMEOUT(popup->height() > before, 5000);
    // The bottom edge must stay where it was, so the extra height goes upwards. A panel that was
    // resized but not placed again would grow down over the item.
    EXPECT_EQ(popup->geometry().bottom(), item.top() - 1);
    EXPECT_TRUE(area.contains(popup->geometry()));
    popup->close();
    setPreferredLanguagesForTesting(nullptr);
}

TEST(TrayPanel, ControlZeroOpensTheMainWindowFromThePanelAndTheMenu) {
    auto model = makeModel(true);
    TrayItem tray(*model);
    // The spy is never cleared, so its size is a running count: 1 after the panel's shortcut, 2
    // after the menu's, and still 2 after a key that must not open the window.
    QSignalSpy shown(&MainWindowPresenter::shared(), &MainWindowPresenter::mainWindowShown);

    tray.togglePanel();
    QPointer<QWidget> popup = tray.panelPopup();
    ASSERT_TRUE(popup);
    ASSERT_EQ(MainWindowPresenter::shared().window(), nullptr);
    QTest::keyClick(popup, Qt::Key_0, Qt::ControlModifier);
    ASSERT_EQ(shown.size(), 1);
    ASSERT_NE(MainWindowPresenter::shared().window(), nullptr);
    MainWindowPresenter::shared().window()->close();
    // The window must be gone before the menu part starts, or the later check for a window would
    // pass without the menu's shortcut doing anything.
    ASSERT_EQ(MainWindowPresenter::shared().window(), nullptr);

    // The menu takes the keys while it is open.
    QMenu* menu = tray.contextMenu();
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    QTest::keyClick(menu, Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(shown.size(), 2);
    EXPECT_FALSE(menu->isVisible());
    ASSERT_NE(MainWindowPresenter::shared().window(), nullptr);
    MainWindowPresenter::shared().window()->close();

    // Other keys are the menu's own.
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    // Control+1 is the main window's shortcut for its first page, so this shows that the menu
    // reacts to Control+0 and not to any digit. Escape must still close the menu as usual.
    QTest::keyClick(menu, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(shown.size(), 2);
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_FALSE(menu->isVisible());
}

TEST(TrayPanel, TooltipFollowsTheModel) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(true);
    TrayItem tray(*model);
    ASSERT_TRUE(model->isSampleSelected());
    EXPECT_TRUE(shownToolTip(tray.toolTip()).startsWith(QStringLiteral("Sample ")))
        << tray.toolTip().toStdString();
    // Removing the accounts ends the sample selection. The tooltip is read straight afterwards
    // with no event loop run in between, so the tray must be up to date by the time setAccounts
    // returns.
    model->setAccounts({});
    EXPECT_FALSE(shownToolTip(tray.toolTip()).startsWith(QStringLiteral("Sample ")))
        << tray.toolTip().toStdString();
    setPreferredLanguagesForTesting(nullptr);
}

// Single instance

class SingleInstanceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body. Mode 0700 is set outright
    // because an instance refuses to take its lock in a folder that others can write.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        QFile::setPermissions(folder.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // GoogleTest builds a new fixture for each test, so each has its own folder, and locks or
    // sockets of one test cannot meet those of another.
    QTemporaryDir folder;
    // Also the stem of the two file names in the folder: the tests expect the lock at id + ".lock"
    // and the socket at id + ".socket".
    const QString id = QStringLiteral("app.spendlark.Test");
};

TEST_F(SingleInstanceTest, OfManyStartsAtTheSameMomentExactlyOneIsTheInstance) {
    constexpr int starts = 12;
    // The rounds share one folder, so the second and third begin with whatever files the round
    // before left behind.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each thread writes only its own element, and the main thread reads them after waiting
        // for every thread, so no lock is needed.
        std::vector<SingleInstance::Outcome> outcomes(starts);
        std::latch ready(starts);
        std::atomic<int> claimed = 0;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < starts; ++i) {
            // Each start in a thread with an event loop of its own, as a process has.
            threads.emplace_back(QThread::create([&, i] {
                SingleInstance instance(id, folder.path());
                // Holds every thread until all twelve have built their instance, so that the
                // claims really compete instead of running one after another.
                ready.arrive_and_wait();
                outcomes[i] = instance.claim();
                ++claimed;
                // The instance answers the others until every start has had its answer.
                while (claimed < starts) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                }
            }));
            threads.back()->start();
        }
        for (auto& thread : threads) {
            ASSERT_TRUE(thread->wait(30000));
        }
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), SingleInstance::Outcome::primary),
                  1);
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), SingleInstance::Outcome::handedOver),
                  starts - 1);
        // The instance has ended; the next start takes over what it left.
        SingleInstance next(id, folder.path());
        EXPECT_EQ(next.claim(), SingleInstance::Outcome::primary);
    }
}

TEST_F(SingleInstanceTest, ASecondStartReopensTheFirst) {
    SingleInstance first(id, folder.path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
    SingleInstance::Outcome outcome{};
    // The second start needs a thread of its own: the first instance lives in the main thread and
    // takes requests there while QTRY_COMPARE_WITH_TIMEOUT runs the event loop. A claim made
    // directly in the main thread would keep that loop from running.
    std::unique_ptr<QThread> second(
        QThread::create([&] { outcome = SingleInstance(id, folder.path()).claim(); }));
    second->start();
    QTRY_COMPARE_WITH_TIMEOUT(reopened.size(), 1, 10000);
    ASSERT_TRUE(second->wait(10000));
    EXPECT_EQ(outcome, SingleInstance::Outcome::handedOver);
}

TEST_F(SingleInstanceTest, ALinkAtTheSocketPathIsNeverWrittenTo) {
    // Another program of the user listens elsewhere.
    QLocalServer other;
    ASSERT_TRUE(other.listen(QDir(folder.path()).filePath(QStringLiteral("other.socket"))));
    // Must be the very path SingleInstance uses for its socket, or the links made below would not
    // stand in its way and the test would prove nothing.
    const QString socketPath = QDir(folder.path()).filePath(id + QStringLiteral(".socket"));

    // No instance runs: the start takes the lock and replaces the link with its own socket.
    ASSERT_TRUE(QFile::link(other.fullServerName(), socketPath));
    {
        // The inner block ends this instance, and with it its hold on the lock, before `first`
        // claims the same id below.
        SingleInstance start(id, folder.path());
        EXPECT_EQ(start.claim(), SingleInstance::Outcome::primary);
        EXPECT_FALSE(QFileInfo(socketPath).isSymLink());
    }
    // Gives the event loop a moment to report a connection. Without the wait, the check could pass
    // merely because a connection had not been noticed yet.
    QTest::qWait(50);
    EXPECT_FALSE(other.hasPendingConnections());

    // An instance runs, and its socket has been replaced by a link: the second start does not
    // connect through it.
    SingleInstance first(id, folder.path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
    // Removing the name does not end the instance: it still holds the lock. The second start
    // therefore cannot become primary, and with a link at the socket's path it cannot hand over
    // either, which leaves busy.
    QFile::remove(socketPath);
    ASSERT_TRUE(QFile::link(other.fullServerName(), socketPath));
    SingleInstance second(id, folder.path());
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::busy);
    QTest::qWait(50);
    EXPECT_FALSE(other.hasPendingConnections());
}

// A stand-in for a hung first instance: it holds the lock and a listening socket whose
// connections wait in the backlog, never taken and never answered.
TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerIsNotTakenForAHandOver) {
    const QByteArray lockName = QFile::encodeName(QDir(folder.path()).filePath(id + ".lock"));
    const int lock = ::open(lockName.constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    // An flock belongs to the opened file description, not to the process. A second open of the
    // same file therefore finds it locked, even though this test and the new start share one
    // process.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketName = QFile::encodeName(QDir(folder.path()).filePath(id + ".socket"));
    // The address was zeroed above and the copy leaves out the last byte, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socketName.constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // With a backlog, the kernel completes connections although nobody accepts them. Connecting
    // therefore succeeds, and only the missing answer can tell the start that nothing was handed
    // over.
    ASSERT_EQ(::listen(listener, 8), 0);

    SingleInstance second(id, folder.path());
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::busy);
    ::close(listener);
    ::close(lock);
}

// The folder XDG_RUNTIME_DIR names is judged before Qt reads it; Qt would quietly use a
// folder of its own in place of any that fails here.
TEST_F(SingleInstanceTest, ARuntimeFolderThatCannotHoldTheLockIsNamed) {
    const QString own = QDir(folder.path()).filePath(QStringLiteral("own"));
    struct Case {
        const char* name;
        // Run inside the loop, not while the table is built, because most cases create something
        // at the same path `own` and must take turns.
        std::function<QString()> arrange;  // the variable's value
        const char* problem;               // none: the folder serves
        bool needsRoot = false;            // gives the folder to another user
    };
    const auto made = [&](mode_t mode) {
        EXPECT_TRUE(QDir().mkdir(own));
        // The mode is set by chmod because the one given at creation would be reduced by the
        // umask; 0777, for instance, would seldom survive it.
        EXPECT_EQ(::chmod(QFile::encodeName(own).constData(), mode), 0);
        return own;
    };
    const std::vector<Case> cases = {
        {"the user's own, 0700", [&] { return made(0700); }, nullptr},
        {"open to others", [&] { return made(0755); }, "has mode 0755, not 0700"},
        {"writable by anyone", [&] { return made(0777); }, "has mode 0777, not 0700"},
        {"not writable by the user", [&] { return made(0500); }, "has mode 0500, not 0700"},
        {"another user's",
         [&] {
             made(0700);
             EXPECT_EQ(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
             return own;
         },
         "belongs to another user", true},
        {"root's", [] { return QStringLiteral("/"); },
         ::geteuid() == 0 ? "has mode 0755, not 0700" : "belongs to another user"},
        {"a link to the user's own",
         [&] {
             // The target would pass by itself, so the refusal can only come from the link.
             const QString real = made(0700);
             const QString link = own + QStringLiteral("-link");
             EXPECT_TRUE(QFile::link(real, link));
             return link;
         },
         "is a symbolic link"},
        {"a file",
         [&] {
             QFile file(own);
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             return own;
         },
         "is not a folder"},
        {"missing", [&] { return own; }, ": No such file or directory"},
        {"a relative path", [] { return QStringLiteral("runtime"); }, "is not an absolute path"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const QString value = c.arrange();
        const auto problem =
            SingleInstance::runtimeFolderProblem(QFile::encodeName(value).constData());
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem.has_value()) << problem->toStdString();
        } else {
            ASSERT_TRUE(problem.has_value());
            // The problem text follows the path after a space, as in "the runtime folder /x/own
            // has mode 0755, not 0700". A system error starts with its own colon and is joined
            // directly: "/x/own: No such file or directory".
            EXPECT_EQ(problem->toStdString(), "the runtime folder " + value.toStdString() +
                                                  (c.problem[0] == ':' ? "" : " ") + c.problem);
        }
        // Clears whichever of link, file or folder the case left; the calls that do not apply just
        // fail without effect. The next case needs the path free, since `made` expects to create
        // it.
        QFile::remove(own + QStringLiteral("-link"));
        QFile::remove(own);
        QDir().rmdir(own);
    }
    // Unset or empty: Qt's own private folder serves.
    EXPECT_FALSE(SingleInstance::runtimeFolderProblem(nullptr));
    EXPECT_FALSE(SingleInstance::runtimeFolderProblem(""));
}

// Anything at the lock's name but a file of the user's own, or a folder others can write: the
// lock is not taken, and the start is told so instead of running unguarded.
TEST_F(SingleInstanceTest, ALockThatCannotBeTakenSafelyIsRefused) {
    const QString lock = QDir(folder.path()).filePath(id + QStringLiteral(".lock"));
    const QByteArray lockName = QFile::encodeName(lock);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Changing an owner takes root, so those cases are skipped for ordinary users. Root in
        // turn can write to a folder of mode 0500, so that case would not be refused and is left
        // out for root.
        bool asRoot = true;  // the case can be made as root
        bool asUser = true;  // and as another user
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [&] {
             QFile target(QDir(folder.path()).filePath(QStringLiteral("elsewhere")));
             ASSERT_TRUE(target.open(QIODevice::WriteOnly));
             ASSERT_TRUE(QFile::link(target.fileName(), lock));
         }},
        {"a dangling link", [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/nowhere"), lock)); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lockName.constData(), 0600), 0); }},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(lock)); }},
        {"a file of another user",
         [&] {
             QFile file(lock);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_EQ(::chown(lockName.constData(), 65534, 65534), 0);
         },
         true, false},
        {"a folder others can write",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0777), 0); }},
        {"a folder of another user",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(folder.path()).constData(), 65534, 65534), 0); },
         true, false},
        {"a folder the user cannot write",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0500), 0); }, false,
         true},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        if (root ? !c.asRoot : !c.asUser) {
            continue;
        }
        SCOPED_TRACE(c.name);
        c.arrange();
        SingleInstance start(id, folder.path());
        // Differs from busy: here no other instance is involved, and the lock itself could not be
        // taken.
        EXPECT_EQ(start.claim(), SingleInstance::Outcome::unavailable);
        ::chown(QFile::encodeName(folder.path()).constData(), ::geteuid(), ::getegid());
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        // Comes after the folder's owner and mode are put back, because an entry cannot be removed
        // from a folder the user may not write. A link, file or pipe goes with remove and a folder
        // with rmdir, so the next case finds the name free.
        QFile::remove(lock);
        QDir().rmdir(lock);
    }
    // And once the place is sound again, the start is the instance.
    SingleInstance start(id, folder.path());
    EXPECT_EQ(start.claim(), SingleInstance::Outcome::primary);
}

}  // namespace
}  // namespace spendlark
