// Launch at login as an XDG autostart entry, against a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Spendlark/platform/AutostartLoginItem.h"

namespace spendlark {
namespace {

// The space in the path makes quoting matter: unquoted, Exec would name /opt/Spend as the program.
const QString kProgram = QStringLiteral("/opt/Spend lark/bin/spendlark");

// Points XDG_CONFIG_HOME at a fresh temporary folder for each test, so no entry is written to the
// real configuration. The variable belongs to the whole process, so these tests cannot share a
// process with others running at the same time.
class AutostartLoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved); }

    QString entryPath() const {
        return home.path() + QStringLiteral("/autostart/app.spendlark.Spendlark.desktop");
    }
    // Opening with WriteOnly truncates the file, so a table of cases can call this repeatedly and
    // each text fully replaces the last. The assertion inside leaves only this helper, not the
    // test that called it.
    void writeEntry(const QString& text) const {
        QDir().mkpath(home.path() + QStringLiteral("/autostart"));
        QFile file(entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    QString readEntry() const {
        QFile file(entryPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir home;
    QByteArray saved;
    // Built before SetUp changes the environment, so the item has to look up the folder when it is
    // used, not when it is constructed.
    XdgAutostartLoginItem item{QString(), kProgram};
};

TEST_F(AutostartLoginItemTest, RegisterThenUnregister) {
    EXPECT_EQ(item.entryPath(), entryPath());
    EXPECT_FALSE(item.isEnabled());

    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    const QString text = readEntry();
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    // The newlines on both sides make this match the complete line, so extra arguments or a
    // missing flag would fail.
    EXPECT_TRUE(
        text.contains(QStringLiteral("\nExec=\"/opt/Spend lark/bin/spendlark\" --autostart\n")))
        << text.toStdString();
    // Written through a temporary file that is renamed: nothing else is left in the folder.
    EXPECT_EQ(QDir(home.path() + QStringLiteral("/autostart")).entryList(QDir::Files).size(), 1);

    item.registerItem();  // again: still one entry, still enabled
    EXPECT_TRUE(item.isEnabled());

    item.unregisterItem();
    EXPECT_FALSE(QFile::exists(entryPath()));
    EXPECT_FALSE(item.isEnabled());
    // Removing an entry that is already gone is not an error.
    EXPECT_NO_THROW(item.unregisterItem());
}

TEST_F(AutostartLoginItemTest, StatusOfAnExistingEntry) {
    const QString exec = QStringLiteral("Exec=\"/opt/Spend lark/bin/spendlark\" --autostart\n");
    struct Case {
        const char* what;
        QString text;
        bool enabled;
    };
    // An entry counts as enabled when Exec in the [Desktop Entry] group starts with this exact
    // program and neither switch in that group turns it off. Keys in other groups have no say. The
    // arguments do not matter: the CRLF case has no --autostart and is still enabled. In the
    // folder case the quote closes after /opt/Spend, so the first argument is that folder,
    // although the text without quotes reads like the full path.
    const std::vector<Case> cases = {
        {"plain", "[Desktop Entry]\n" + exec, true},
        {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", false},
        {"hidden with spaces", "[Desktop Entry]\nHidden = true\n" + exec, false},
        {"not hidden", "[Desktop Entry]\n" + exec + "Hidden=false\n", true},
        // GNOME's and Cinnamon's start-up settings switch an entry off with their own key.
        {"switched off by the desktop",
         "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"switched off, with spaces", "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n" + exec,
         false},
        {"switched on by the desktop",
         "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n", true},
        {"switched off in another group",
         "[Desktop Entry]\n" + exec + "[Extra]\nX-GNOME-Autostart-enabled=false\n", true},
        {"hidden in another group", "[Desktop Entry]\n" + exec + "[Extra]\nHidden=true\n", true},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other --autostart\n", false},
        {"the program's folder only", "[Desktop Entry]\nExec=\"/opt/Spend\" lark/bin/spendlark\n",
         false},
        {"unterminated quote", "[Desktop Entry]\nExec=\"/opt/Spend lark/bin/spendlark\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"Exec outside the group", "[Other]\n" + exec, false},
        {"CRLF lines", "[Desktop Entry]\r\nExec=\"/opt/Spend lark/bin/spendlark\"\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeEntry(c.text);
        EXPECT_EQ(item.isEnabled(), c.enabled);
    }
}

TEST_F(AutostartLoginItemTest, RegisteringReplacesAHiddenEntry) {
    writeEntry(
        QStringLiteral("[Desktop Entry]\nExec=\"/opt/Spend lark/bin/spendlark\"\nHidden=true\n"));
    // Confirms that the entry starts out disabled, so the later success can only come from
    // registering.
    ASSERT_FALSE(item.isEnabled());
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    // Registering writes a new entry instead of editing the old one, so keys left by someone else
    // do not survive.
    EXPECT_FALSE(readEntry().contains(QStringLiteral("Hidden")));
}

TEST_F(AutostartLoginItemTest, RegisteringReplacesAnEntrySwitchedOffByTheDesktop) {
    writeEntry(
        QStringLiteral("[Desktop Entry]\nExec=\"/opt/Spend lark/bin/spendlark\" "
                       "--autostart\nX-GNOME-Autostart-enabled=false\n"));
    ASSERT_FALSE(item.isEnabled());
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
}

TEST_F(AutostartLoginItemTest, AProgramPathThatIsNotUtf8IsRefusedAndWritesNothing) {
    struct Case {
        const char* what;
        QByteArray path;
        bool registers;
    };
    // The path is given as raw bytes, because a file name on Linux need not be valid text. C3 A9
    // is a proper two-byte letter; E9 alone is Latin-1, 80 continues nothing, and C0 AF is a
    // two-byte form of the slash, which UTF-8 forbids. Converting these loosely would register a
    // path that does not exist.
    const std::vector<Case> cases = {
        {"UTF-8", QByteArray("/opt/\xc3\xa9t\xc3\xa9/spendlark"), true},
        {"Latin-1 byte", QByteArray("/opt/\xe9t\xe9/spendlark"), false},
        {"stray continuation byte", QByteArray("/opt/\x80/spendlark"), false},
        {"overlong encoding", QByteArray("/opt/\xc0\xaf/spendlark"), false},
        {"no path", QByteArray(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the entry of the previous case, so the existence check below sees only what this
        // case wrote.
        QFile::remove(entryPath());
        XdgAutostartLoginItem program(QString(), c.path);
        if (c.registers) {
            EXPECT_NO_THROW(program.registerItem());
            EXPECT_TRUE(program.isEnabled());
            EXPECT_EQ(program.programPath().toUtf8(), c.path);
        } else {
            EXPECT_THROW(program.registerItem(), std::runtime_error);
            EXPECT_FALSE(QFile::exists(entryPath()));
            EXPECT_FALSE(program.isEnabled());
            // A refused path reads back as empty, not as a damaged version of the bytes.
            EXPECT_EQ(program.programPath(), QString());
        }
    }
    // An entry whose Exec names no program never reads as this one's.
    writeEntry(QStringLiteral("[Desktop Entry]\nExec=\"\" --autostart\n"));
    // Both sides are without a program here, so a bare comparison of the two would find them equal
    // and report the entry as enabled.
    EXPECT_FALSE(XdgAutostartLoginItem(QString(), QByteArray("/opt/\xff")).isEnabled());
}

TEST_F(AutostartLoginItemTest, AnUnwritableFolderFailsAndLeavesNoEntry) {
    // A file where the autostart folder should be.
    QFile blocker(home.path() + QStringLiteral("/autostart"));
    // Opening creates the file, and a folder of the same name can then not be made. Unlike
    // removing permissions, this also blocks a test run as root.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(item.registerItem(), std::runtime_error);
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(AutostartLoginItemTest, ExecQuotingRoundTrips) {
    struct Case {
        QString program;
        QString exec;
    };
    // Two layers of escaping apply. Inside the quotes a dollar sign gets a backslash, and the
    // desktop file's own string rules then double that backslash, so $ ends up behind two. A
    // single backslash becomes two and then four. A percent sign is doubled because it would
    // otherwise start a field code.
    const std::vector<Case> cases = {
        {"/usr/bin/spendlark", R"("/usr/bin/spendlark" --autostart)"},
        {"/home/a b/Spend lark", R"("/home/a b/Spend lark" --autostart)"},
        {"/tmp/$HOME/x", R"("/tmp/\\$HOME/x" --autostart)"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash" --autostart)"},
        {"/tmp/q\"uote`tick", R"("/tmp/q\\"uote\\`tick" --autostart)"},
        {"/tmp/100%", R"("/tmp/100%%" --autostart)"},
        {"/tmp/it's;&|<>*?#()~", R"("/tmp/it's;&|<>*?#()~" --autostart)"},
        {QStringLiteral("/tmp/\u00e9t\u00e9"),
         QStringLiteral("\"/tmp/\u00e9t\u00e9\" --autostart")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        const QString exec = XdgAutostartLoginItem::execValue(c.program);
        EXPECT_EQ(exec, c.exec);
        // Parsing has to undo both layers and give back the original path, since isEnabled depends
        // on recognising what registerItem wrote.
        EXPECT_EQ(XdgAutostartLoginItem::execArguments(exec),
                  (QStringList{c.program, QStringLiteral("--autostart")}));
    }
    // A line break would end the Exec line early and turn the rest of the path into a line of its
    // own, so the path is refused.
    EXPECT_THROW(XdgAutostartLoginItem::execValue(QStringLiteral("/tmp/new\nline")),
                 std::runtime_error);
}

TEST_F(AutostartLoginItemTest, DefaultsFollowTheEnvironmentAndTheRunningProgram) {
    XdgAutostartLoginItem defaults;
    EXPECT_EQ(defaults.programPath(), QCoreApplication::applicationFilePath());
    EXPECT_EQ(defaults.entryPath(), entryPath());
    // A relative value is treated as if the variable were not set. Only the path is computed in
    // this loop; nothing is written under the real home folder.
    for (const char* value : {"", "relative/config"}) {
        SCOPED_TRACE(value);
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(defaults.entryPath(),
                  QDir::homePath() +
                      QStringLiteral("/.config/autostart/app.spendlark.Spendlark.desktop"));
    }
    // Must come before registerItem, or the entry would land in the user's real autostart folder.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    defaults.registerItem();
    EXPECT_TRUE(defaults.isEnabled());
    // The same entry does not name a program installed elsewhere.
    EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace spendlark
