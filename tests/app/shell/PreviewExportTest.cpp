// The design-preview export as a user runs it: the built executable as a child process with no
// display and no session bus, one image per run.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <QApplication>
#include <QStyle>

#include "Spendlark/AppDelegate.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/PreviewExport.h"
#include "app/model/AccountsFakes.h"

namespace spendlark {
namespace {

// The limit is two minutes for each wait, in milliseconds. A child still running when it expires
// gives an Outcome with finished false, which the tests assert on before they look at anything
// else.
constexpr int runTimeoutMs = 120000;
// Both image checks use these two numbers, and the centring arithmetic in expectFramedView depends
// on them. A new canvas size has to be changed here and in the exporter together.
constexpr int canvasWidth = 1440;
constexpr int canvasHeight = 900;

// One export run: the options after the output folder, and what the image must show.
struct ExportCase {
    // startExport puts these after "--export-previews" and the folder, so neither of those belongs
    // in the list.
    QStringList options;
    // The name does double duty: it is the only file expected in the folder, and its "-dark.png"
    // ending tells runAndCheck which canvas grey to look for.
    QString fileName;
    // The framed view's size; none for the panel, which keeps its own.
    std::optional<QSize> frame;
};

// The defaults describe a run that did not end. Check finished first, because the exit code means
// nothing for a child that is still running or failed to start.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString standardError;
};

// Each start() makes a numbered folder under home for one child, finish() waits for that child,
// and TearDown looks through the temporary folders of all of them. A test must therefore have
// finished its children before it returns, or the last check could see files still in use.
class PreviewExport : public ::testing::Test {
public:
    // A failed assertion here skips the test body but not TearDown, which then has no folders to
    // look at.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QFileInfo::exists(QStringLiteral(SPENDLARK_DESIGN_PREVIEW_EXE)))
            << "build spendlark-design-preview first";
        // The path is only chosen here, not created. Some tests rely on the exporter making it,
        // and others create it first or point it elsewhere.
        output = QDir(home.path()).filePath(QStringLiteral("out"));
    }

    // Every run, whether it wrote its image, failed or refused its options, leaves nothing in
    // its temporary folder.
    void TearDown() override {
        // Hidden and System are both needed to see dot files, sockets and dangling links. The
        // names are joined into one string so that a failure prints what was left behind.
        for (const QString& folder : temporaryFolders) {
            EXPECT_EQ(QDir(folder)
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot)
                          .join(' ')
                          .toStdString(),
                      "")
                << folder.toStdString();
        }
    }

    // The child gets private settings folders, no display and no session bus, so the image
    // depends only on the command line.
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments,
                                    const QString& platform = {}) {
        // Destroying a QProcess kills its child if that is still running, so a test that returns
        // early on a failed assertion leaves no process behind.
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These are taken out of the inherited environment, or a desktop session and a headless
        // machine would run different tests. An inherited QT_QPA_PLATFORM would also count as the
        // user's own choice and stop the export from going offscreen by itself.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY",
                                 "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP"}) {
            env.remove(QString::fromLatin1(name));
        }
        // This has to follow the removal above, which would otherwise drop the value again.
        if (!platform.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        }
        // The counter gives folders 0, 1, 2 and so on, so children running side by side share no
        // settings, cache or temporary files.
        const QString run = QDir(home.path()).filePath(QString::number(runs++));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString dir = QDir(run).filePath(QString::fromLatin1(name));
            QDir().mkpath(dir);
            env.insert(QString::fromLatin1(name), dir);
        }
        const QString runtime = QDir(run).filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        // This is mode 0700. Qt prints a warning about a runtime folder with other permissions,
        // and that text would break the tests that compare standard error exactly.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        const QString temporary = QDir(run).filePath(QStringLiteral("tmp"));
        QDir().mkpath(temporary);
        // The system's shared temporary folder holds other programs' files, so only a private one
        // can be expected to be empty afterwards.
        env.insert(QStringLiteral("TMPDIR"), temporary);
        temporaryFolders.push_back(temporary);
        // The address names a socket that does not exist, so a connection fails. With the variable
        // merely unset, a library could still look for the session bus in its default places.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent/spendlark-test-bus"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        // LANGUAGE can take precedence over LANG when translations are chosen, so a value
        // inherited from the user's session must not remain.
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
        process->setProcessEnvironment(env);
        // This returns before the child has done anything. A program that cannot be started shows
        // up later, as finished being false in finish().
        process->start(program, arguments);
        return process;
    }

    // Standard error is read only after the wait, so it holds everything the child printed. The
    // method is static because it uses nothing of the fixture, which also lets runAndCheck call it
    // without one.
    static Outcome finish(QProcess& process) {
        Outcome outcome;
        outcome.finished = process.waitForFinished(runTimeoutMs);
        outcome.exitCode = process.exitCode();
        outcome.standardError = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    // This blocks until the child ends. It reads output at the time of the call, so a test that
    // wants another folder must assign it first.
    Outcome exportWith(const QStringList& options,
                       const QString& program = QStringLiteral(SPENDLARK_DESIGN_PREVIEW_EXE)) {
        auto process =
            start(program, QStringList{QStringLiteral("--export-previews"), output} + options);
        return finish(*process);
    }

    // Unlike exportWith, this does not wait and takes its own folder, so several exports can run
    // at once. The caller must keep the returned pointer until it has called finish(), because
    // dropping it kills the child.
    std::unique_ptr<QProcess> startExport(const QString& folder, const QStringList& options) {
        return start(QStringLiteral(SPENDLARK_DESIGN_PREVIEW_EXE),
                     QStringList{QStringLiteral("--export-previews"), folder} + options);
    }

    // The result is empty both for an empty folder and for one that does not exist, so tests that
    // care about the difference check the folder separately. Subfolders are not listed.
    QStringList written() const {
        return QDir(output).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // The folder and everything below it are deleted with the fixture object, which happens after
    // TearDown has made its checks.
    QTemporaryDir home;
    QString output;
    int runs = 0;
    // start() adds one entry per child and TearDown reads them all, so even a run whose result a
    // test ignores is checked for leftovers.
    std::vector<QString> temporaryFolders;
};

// Checks the PNG header itself: 8-bit RGB without alpha (colour type 2) at the canvas size.
void expectRGBHeader(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    // Twenty-six bytes reach just far enough: 8 of signature, 4 of chunk length, 4 of chunk type,
    // 4 of width, 4 of height, then one each for bit depth and colour type, at offsets 24 and 25.
    const QByteArray head = file.read(26);
    ASSERT_EQ(head.size(), 26);
    EXPECT_EQ(head.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(head.mid(12, 4), QByteArray("IHDR"));
    // PNG stores numbers with the high byte first. The width 1440 is the bytes 00 00 05 A0, so 5 *
    // 256 + 160 = 1440. Reading through unsigned char matters: as a signed char, A0 would be
    // negative and spoil the sum.
    auto be32 = [&](int at) {
        const auto* b = reinterpret_cast<const unsigned char*>(head.constData() + at);
        return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3];
    };
    EXPECT_EQ(be32(16), quint32(canvasWidth));
    EXPECT_EQ(be32(20), quint32(canvasHeight));
    // The conversion to int makes a failure print a number rather than an unprintable character.
    EXPECT_EQ(int(head[24]), 8) << "bit depth";
    EXPECT_EQ(int(head[25]), 2) << "colour type";
}

// The canvas is the appearance's grey; the view sits centred on it, framed at its size, and
// shows more than one flat colour.
void expectFramedView(const QString& path, bool dark, std::optional<QSize> frame) {
    const QImage image(path);
    // A fatal failure leaves only this helper, so runAndCheck goes on to its next case.
    ASSERT_FALSE(image.isNull()) << path.toStdString();
    EXPECT_EQ(image.size(), QSize(canvasWidth, canvasHeight));
    EXPECT_TRUE(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_RGB888)
        << image.format();
    EXPECT_FALSE(image.hasAlphaChannel());

    const QRgb grey = dark ? qRgb(31, 31, 31) : qRgb(240, 240, 240);
    // Two opposite corners must be bare canvas, which also shows that the picture was painted all
    // the way to its far edge.
    EXPECT_EQ(image.pixel(0, 0), grey);
    EXPECT_EQ(image.pixel(canvasWidth - 1, canvasHeight - 1), grey);

    // This grows into the smallest rectangle holding every pixel that differs from the canvas. For
    // an 1100 by 780 view it should end as left 170, top 60, right 1269, bottom 839.
    QRect bounds;
    for (int y = 0; y < image.height(); y += 1) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The top byte of a 32-bit RGB pixel carries no meaning, while qRgb sets it to 255.
            // Forcing it on leaves only the three colour bytes to compare.
            if ((line[x] | 0xFF000000) != grey) {
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    // The checks below need a real rectangle, so an empty canvas ends the helper here.
    ASSERT_FALSE(bounds.isEmpty()) << "nothing drawn on the canvas";
    // The size must match exactly, so a missing border row or a view cut off by one pixel fails.
    // The panel has no frame given and is judged only by its centring and colours.
    if (frame) {
        EXPECT_EQ(bounds.size(), *frame);
    }
    // QRect::right() is the last column inside, so the gap on the right is 1439 - right. A 680
    // wide view has left 380 and right 1059, giving 380 on both sides. The tolerance of one is for
    // an odd amount of spare space, such as 379 against 380.
    EXPECT_LE(std::abs(bounds.left() - (canvasWidth - 1 - bounds.right())), 1) << "centred";
    EXPECT_LE(std::abs(bounds.top() - (canvasHeight - 1 - bounds.bottom())), 1) << "centred";

    // Every third pixel in both directions is enough to tell a drawn view from a filled rectangle.
    // The scan stops after the row that reaches 64 colours, well above the 16 required, so
    // stopping early cannot change the verdict.
    std::set<QRgb> colours;
    for (int y = bounds.top(); y <= bounds.bottom() && colours.size() < 64; y += 3) {
        for (int x = bounds.left(); x <= bounds.right(); x += 3) {
            colours.insert(image.pixel(x, y));
        }
    }
    EXPECT_GE(colours.size(), 16u) << "the view is nearly one flat colour";
}

// Seven view and page choices, each in two languages and two appearances, make 28 cases.
std::vector<ExportCase> everyViewAndPage() {
    const QSize settings(1100, 780);
    const QSize privacy(680, 780);
    struct View {
        QStringList options;
        QString base;
        std::optional<QSize> frame;
    };
    const std::vector<View> views = {
        {{"--preview-view", "panel"}, "panel", std::nullopt},
        {{"--preview-view", "privacy"}, "privacy", privacy},
        // Without a page the image is named overview, whatever page the window opens on.
        {{"--preview-view", "settings"}, "overview", settings},
        {{"--preview-view", "settings", "--preview-page", "accounts"}, "accounts", settings},
        {{"--preview-view", "settings", "--preview-page", "budget"}, "budget", settings},
        {{"--preview-view", "settings", "--preview-page", "settings"}, "settings", settings},
        {{"--preview-view", "settings", "--preview-page", "about"}, "about", settings},
    };
    std::vector<ExportCase> cases;
    // The name is put together independently of the exporter: base, language, appearance. The
    // settings window without a page, in Chinese and dark, gives "overview-zh-dark.png".
    for (const View& view : views) {
        for (QString language : {"en", "zh"}) {
            for (QString appearance : {"light", "dark"}) {
                cases.push_back({view.options + QStringList{"--preview-language", language,
                                                            "--preview-appearance", appearance},
                                 view.base + "-" + language + "-" + appearance + ".png",
                                 view.frame});
            }
        }
    }
    return cases;
}

// The parts of the name have a fixed order whatever the order of the options: page or view, long,
// fallback, minimum, language, appearance. The combined case passes all three flags and expects
// "overview-long-fallback-minimum-zh-dark.png". The page "Budget" with a capital is not an error
// but falls back to overview, whereas a wrongly cased view is refused.
std::vector<ExportCase> flagsAndModes() {
    const QSize settings(1100, 780);
    // Only the settings window shrinks to this size. The privacy view given the minimum flag still
    // has to measure 680 by 780.
    const QSize minimum(900, 650);
    const QSize privacy(680, 780);
    return {
        {{"--preview-view", "settings", "--preview-page", "overview", "--preview-language", "en",
          "--preview-appearance", "light", "--preview-minimum"},
         "overview-minimum-en-light.png",
         minimum},
        {{"--preview-view", "settings", "--preview-page", "budget", "--preview-long-names",
          "--preview-language", "zh", "--preview-appearance", "dark"},
         "budget-long-zh-dark.png",
         settings},
        {{"--preview-view", "panel", "--preview-product-fallback", "--preview-language", "en",
          "--preview-appearance", "dark"},
         "panel-fallback-en-dark.png",
         std::nullopt},
        // The flags name the file whatever the view.
        {{"--preview-minimum", "--preview-view", "privacy", "--preview-language", "zh",
          "--preview-appearance", "light"},
         "privacy-minimum-zh-light.png",
         privacy},
        {{"--preview-view", "panel", "--preview-minimum", "--preview-language", "en",
          "--preview-appearance", "light"},
         "panel-minimum-en-light.png",
         std::nullopt},
        {{"--preview-view", "settings", "--preview-page", "accounts", "--preview-long-names",
          "--preview-language", "en", "--preview-appearance", "light"},
         "accounts-long-en-light.png",
         settings},
        {{"--preview-view", "settings", "--preview-page", "Budget", "--preview-language", "en",
          "--preview-appearance", "dark"},
         "overview-en-dark.png",
         settings},
        {{"--preview-view", "settings", "--preview-page", "overview", "--preview-long-names",
          "--preview-product-fallback", "--preview-minimum", "--preview-language", "zh",
          "--preview-appearance", "dark"},
         "overview-long-fallback-minimum-zh-dark.png",
         minimum},
        // Store-screenshot mode: one account, so the long names change nothing but the name.
        {{"--store-screenshot", "--preview-view", "settings", "--preview-page", "overview",
          "--preview-language", "en", "--preview-appearance", "light"},
         "overview-en-light.png",
         settings},
        {{"--store-screenshot", "--preview-view", "panel", "--preview-long-names",
          "--preview-language", "zh", "--preview-appearance", "dark"},
         "panel-long-zh-dark.png",
         std::nullopt},
        {{"--store-screenshot", "--preview-view", "settings", "--preview-page", "accounts",
          "--preview-language", "zh", "--preview-appearance", "light"},
         "accounts-zh-light.png",
         settings},
    };
}

// Runs the cases a few at a time, each into a folder of its own, and checks every image.
void runAndCheck(PreviewExport& fixture, const std::vector<ExportCase>& cases,
                 const QString& root) {
    // Each batch is started together and fully checked before the next one starts, so at most
    // three children run at a time. The 28 views take ten batches, the last with a single case.
    constexpr std::size_t parallel = 3;
    for (std::size_t first = 0; first < cases.size(); first += parallel) {
        // The pointers refer to elements of the caller's vector, which must not change while this
        // runs. Entry k here belongs to entry k of folders.
        std::vector<std::pair<const ExportCase*, std::unique_ptr<QProcess>>> running;
        std::vector<QString> folders;
        for (std::size_t i = first; i < std::min(cases.size(), first + parallel); ++i) {
            // Neither this folder nor root exists yet, so each run also shows that the exporter
            // makes missing parent folders.
            const QString folder = QDir(root).filePath(QString::number(i));
            folders.push_back(folder);
            running.emplace_back(&cases[i], fixture.startExport(folder, cases[i].options));
        }
        // The waits go in starting order. If an assertion fails, the return destroys this batch's
        // remaining processes and so kills them.
        for (std::size_t k = 0; k < running.size(); ++k) {
            const ExportCase& c = *running[k].first;
            const std::string name = c.options.join(' ').toStdString();
            const Outcome outcome = PreviewExport::finish(*running[k].second);
            ASSERT_TRUE(outcome.finished) << name;
            EXPECT_EQ(outcome.exitCode, 0) << name << outcome.standardError.toStdString();
            // A successful export must also be silent, so a stray Qt warning counts as a failure
            // even with exit code 0.
            EXPECT_EQ(outcome.standardError, QString()) << name;
            const QStringList files = QDir(folders[k]).entryList(QDir::Files | QDir::Hidden);
            // The whole listing is compared, so an extra file, a hidden temporary one included,
            // fails just as a wrong name does.
            ASSERT_EQ(files, QStringList{c.fileName}) << name;
            const QString path = QDir(folders[k]).filePath(c.fileName);
            // The helpers do not know which case they are checking, and this adds its options to
            // their failure messages.
            SCOPED_TRACE(name);
            expectRGBHeader(path);
            expectFramedView(path, c.fileName.endsWith("-dark.png"), c.frame);
        }
    }
}

TEST_F(PreviewExport, EveryViewAndPageInBothLanguagesAndAppearances) {
    runAndCheck(*this, everyViewAndPage(), home.filePath(QStringLiteral("views")));
}

TEST_F(PreviewExport, FlagsAndStoreScreenshotModeNameTheFileInOrder) {
    runAndCheck(*this, flagsAndModes(), home.filePath(QStringLiteral("flags")));
}

TEST_F(PreviewExport, AnExistingImageOfTheSameNameIsReplaced) {
    ASSERT_TRUE(QDir().mkpath(output));
    const QString path = QDir(output).filePath(QStringLiteral("privacy-en-light.png"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // These bytes cannot pass the header check below, so the test fails if the exporter leaves the
    // existing file alone and still reports success.
    old.write("not an image");
    old.close();
    const Outcome outcome = exportWith(
        {"--preview-view", "privacy", "--preview-language", "en", "--preview-appearance", "light"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.standardError.toStdString();
    EXPECT_EQ(written(), QStringList{"privacy-en-light.png"});
    expectRGBHeader(path);
}

// text leaves out the common "Preview export failed: " and the final newline, which the test adds.
struct FailureCase {
    const char* name;
    QStringList options;
    QString text;
};

// The cases share one output folder. That works because none of them may write into it, so each
// later case finds it present but still empty.
TEST_F(PreviewExport, RequiredOptionsWriteNothingAndSayWhatIsWrong) {
    const std::vector<FailureCase> cases = {
        {"language outside its list",
         {"--preview-language", "fr", "--preview-appearance", "light", "--preview-view", "panel"},
         "\"--preview-language\" must be followed by one of: en, zh"},
        {"language last",
         {"--preview-appearance", "light", "--preview-view", "panel", "--preview-language"},
         "\"--preview-language\" must be followed by one of: en, zh"},
        {"appearance missing",
         {"--preview-language", "en", "--preview-view", "panel"},
         "\"--preview-appearance\" must be followed by one of: light, dark"},
        {"view is case-sensitive",
         {"--preview-language", "zh", "--preview-appearance", "dark", "--preview-view", "Settings"},
         "\"--preview-view\" must be followed by one of: panel, settings, privacy"},
        // The language is read first; a wrong view does not hide it.
        {"first failure wins",
         {"--preview-view", "nothing", "--preview-language", "de"},
         "\"--preview-language\" must be followed by one of: en, zh"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = exportWith(c.options);
        ASSERT_TRUE(outcome.finished) << c.name;
        EXPECT_NE(outcome.exitCode, 0) << c.name;
        // Comparing all of standard error shows that just one message is printed, even when two
        // options are wrong.
        EXPECT_EQ(outcome.standardError, "Preview export failed: " + c.text + "\n") << c.name;
        // The folder is made before the options are read; nothing is written into it.
        EXPECT_TRUE(QFileInfo(output).isDir()) << c.name;
        EXPECT_EQ(written(), QStringList()) << c.name;
    }
}

TEST_F(PreviewExport, AFolderThatCannotBeMadeIsReported) {
    const QString file = home.filePath(QStringLiteral("plain-file"));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The parent is a plain file, so making a folder below it fails for any user, root included.
    // Removing permissions instead would not stop root.
    output = QDir(file).filePath(QStringLiteral("out"));
    const Outcome outcome = exportWith(
        {"--preview-view", "panel", "--preview-language", "en", "--preview-appearance", "light"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_NE(outcome.exitCode, 0);
    // Only the start and the final newline are fixed, so the test does not depend on how the
    // reason in between is worded.
    EXPECT_TRUE(outcome.standardError.startsWith(
        "Preview export failed: could not create the folder \"" + output + "\": "))
        << outcome.standardError.toStdString();
    EXPECT_TRUE(outcome.standardError.endsWith('\n'));
}

TEST_F(PreviewExport, AFailedWriteIsReportedAndLeavesNoTemporaryFile) {
    // A folder where the image should go: the write cannot replace it, whoever runs the test.
    const QString target = QDir(output).filePath(QStringLiteral("panel-en-light.png"));
    ASSERT_TRUE(QDir().mkpath(target));
    const Outcome outcome = exportWith(
        {"--preview-view", "panel", "--preview-language", "en", "--preview-appearance", "light"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.standardError.startsWith("Preview export failed: could not write \"" +
                                                 target + "\": "))
        << outcome.standardError.toStdString();
    // written() lists files only, so the folder standing in the image's place does not appear and
    // an empty list means no half-written file remains.
    EXPECT_EQ(written(), QStringList());
    EXPECT_TRUE(QFileInfo(target).isDir());
}

TEST_F(PreviewExport, AnOutputPlantedAsALinkIsRefusedAndItsTargetUntouched) {
    // Another local user made the folder first and put a link where the image goes.
    const QString victim = home.filePath(QStringLiteral("victim.txt"));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the victim's own text");
    file.close();
    ASSERT_TRUE(QDir().mkpath(output));
    const QString target = QDir(output).filePath(QStringLiteral("panel-en-light.png"));
    // QFile::link takes the existing file first and the new link second, so the image's name now
    // leads to victim.txt.
    ASSERT_TRUE(QFile::link(victim, target));

    const Outcome outcome = exportWith(
        {"--preview-view", "panel", "--preview-language", "en", "--preview-appearance", "light"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_EQ(outcome.standardError,
              "Preview export failed: could not write \"" + target + "\": it is a symbolic link\n");
    // The file was closed after writing, so the same object can be opened again to read what is on
    // disk now.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("the victim's own text"));
    // The link must remain as it was: the refusal neither deletes it nor puts an image in its
    // place.
    EXPECT_TRUE(QFileInfo(target).isSymLink());
}

TEST_F(PreviewExport, AnOutputBehindAnotherUsersLinkIsRefusedAndNothingMadeThere) {
    // Another local user linked a shared folder to the user's own documents.
    const QString docs = home.filePath(QStringLiteral("docs"));
    ASSERT_TRUE(QDir().mkpath(docs));
    ASSERT_TRUE(QFile::link(docs, home.filePath(QStringLiteral("shared"))));
    // Through the link this path means docs/out, which does not exist yet, so an exporter that
    // followed the link would have to create it.
    output = home.filePath(QStringLiteral("shared/out"));

    const Outcome outcome = exportWith(
        {"--preview-view", "panel", "--preview-language", "en", "--preview-appearance", "light"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_EQ(outcome.standardError, "Preview export failed: could not create the folder \"" +
                                         output + "\": a folder on its path is a symbolic link\n");
    // The listing includes folders, since even an empty out folder made before the refusal would
    // be a failure.
    EXPECT_EQ(QDir(docs).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

// The child is started directly because it needs a platform. start() has removed the display, so
// without "offscreen" the program could stop over that before it reached the refusal, and the exit
// code 2 would not be seen.
TEST_F(PreviewExport, TheNormalBuildRefusesTheExport) {
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(SPENDLARK_EXE)));
    // The normal build picks no platform of its own; the refusal comes before any window.
    auto process = start(QStringLiteral(SPENDLARK_EXE),
                         {"--export-previews", output, "--preview-view", "panel",
                          "--preview-language", "en", "--preview-appearance", "light"},
                         QStringLiteral("offscreen"));
    const Outcome outcome = finish(*process);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.standardError, QString::fromLatin1(previewRefusalText));
    // The design build makes its folder before it reads the options. This one must refuse before
    // even that.
    EXPECT_FALSE(QFileInfo::exists(output));
}

// offscreen is the expected answer and the two flags before it are inputs. The arguments include
// the program's name first, as in argv.
struct PlatformCase {
    const char* name;
    std::vector<std::string> arguments;
    bool designPreview;
    bool platformInEnvironment;
    bool offscreen;
};

// The decision is tested as a plain function call, with no child process. Only the first case may
// say yes, and each of the others takes away one condition or adds a platform chosen by the user.
TEST(PreviewExportPlatform, OnlyARunningExportWithoutTheUsersChoiceGoesOffscreen) {
    const std::string program = "/usr/bin/spendlark-design-preview";
    const std::vector<PlatformCase> cases = {
        {"export", {program, "--export-previews", "/tmp/out"}, true, false, true},
        {"user's environment", {program, "--export-previews", "/tmp/out"}, true, true, false},
        {"user's option",
         {program, "-platform", "xcb", "--export-previews", "/tmp/out"},
         true,
         false,
         false},
        {"user's long option",
         {program, "--export-previews", "/tmp/out", "--platform", "xcb"},
         true,
         false,
         false},
        // Ignored without a folder: the preview window must appear on the user's display.
        {"export last", {program, "--show-preview", "--export-previews"}, true, false, false},
        {"no export", {program, "--show-preview"}, true, false, false},
        {"normal build", {program, "--export-previews", "/tmp/out"}, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            exportSelectsOffscreenPlatform(c.arguments, c.designPreview, c.platformInEnvironment),
            c.offscreen)
            << c.name;
    }
}

// Writing one file, in this process: a folder of its own for each case, with a file of the
// user's beside it that a link could point at.
struct WritePlace {
    // The victim lies beside the output folder, not in it, so it never appears when that folder is
    // listed. The target's name must match the one the test gives to writePreviewFile.
    QString base;
    QString folder() const { return base + QStringLiteral("/out"); }
    QString victim() const { return base + QStringLiteral("/victim"); }
    QString target() const { return folder() + QStringLiteral("/panel-en-light.png"); }
};

// A file that cannot be opened gives the same empty result as an empty one, so compare with
// non-empty bytes only. Opening follows links.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// chmod sets exactly these bits, while the mode of a newly made folder depends on the umask.
// QFile's permission flags also have no way to express the sticky bit.
void setMode(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// The file is cut to nothing first if it exists, and it is closed when the object goes out of
// scope, so the bytes are there for the next step.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(PreviewFileWrite, RefusesLinksAndFoldersOthersCanWrite) {
    struct Case {
        const char* name;
        // This runs once the output folder, with mode 0700, and the victim file exist, and changes
        // only what its case is about.
        std::function<void(const WritePlace&)> arrange;
        const char* refusal;     // none: written
        // Such cases are passed over unless the test runs as root, because an ordinary user cannot
        // give a file away.
        bool needsRoot = false;  // gives a file to another user
    };
    // A named user with write in the folder's access list; the mode bits then show only the
    // mask (group rwx) with the user's own group.
    const auto grantWriteTo = [](const QString& path, std::uint32_t uid) {
        auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
            QByteArray bytes(8, '\0');
            // Each entry is a 16-bit tag, 16-bit permissions and a 32-bit id, in little-endian
            // order on any machine.
            qToLittleEndian(tag, bytes.data());
            qToLittleEndian(perm, bytes.data() + 2);
            qToLittleEndian(id, bytes.data() + 4);
            return bytes;
        };
        QByteArray acl(4, '\0');
        qToLittleEndian(std::uint32_t{2}, acl.data());
        // The entries are the owner, the named user, the owning group, the mask and everyone else,
        // in the ascending tag order the kernel requires. Only the second has a real id. The named
        // user gets 7 limited by the mask 7, which is full access, though the owning group itself
        // has only 5.
        acl += entry(0x01, 7, ~0u) + entry(0x02, 7, uid) + entry(0x04, 5, ~0u) +
               entry(0x10, 7, ~0u) + entry(0x20, 5, ~0u);
        // This fails on a file system without access lists, and the printed error text then tells
        // that apart from a malformed list.
        ASSERT_EQ(::setxattr(QFile::encodeName(path).constData(), "system.posix_acl_access",
                             acl.constData(), static_cast<std::size_t>(acl.size()), 0),
                  0)
            << std::strerror(errno);
    };
    const std::vector<Case> cases = {
        {"a private folder", [](const WritePlace&) {}, nullptr},
        {"an earlier image is replaced", [](const WritePlace& p) { writeFile(p.target(), "old"); },
         nullptr},
        {"a link to another file",
         [](const WritePlace& p) { ASSERT_TRUE(QFile::link(p.victim(), p.target())); },
         "it is a symbolic link"},
        {"a link to nothing yet",
         [](const WritePlace& p) {
             // The link's destination does not exist, so a check that follows links would report
             // that nothing is there. The link itself has to be looked at.
             ASSERT_TRUE(QFile::link(p.base + QStringLiteral("/later"), p.target()));
         },
         "it is a symbolic link"},
        {"a folder anyone can write", [](const WritePlace& p) { setMode(p.folder(), 0777); },
         "others can write to the folder"},
        // The way /tmp is: others cannot touch what is ours.
        {"a sticky folder anyone can write",
         [](const WritePlace& p) { setMode(p.folder(), 01777); }, nullptr},
        {"a link in a sticky folder",
         [](const WritePlace& p) {
             // In a sticky folder others cannot replace our files but can still add their own, so
             // a link may already be waiting under the image's name.
             setMode(p.folder(), 01777);
             ASSERT_TRUE(QFile::link(p.victim(), p.target()));
         },
         "it is a symbolic link"},
        {"a sticky folder of another user",
         [](const WritePlace& p) {
             setMode(p.folder(), 01777);
             // The sticky bit does not restrain the owner of the folder, who can still rename or
             // remove what others put in it. That is why ownership is tested apart from the mode.
             ASSERT_EQ(::chown(QFile::encodeName(p.folder()).constData(), 65534, 65534), 0);
         },
         "the folder belongs to another user", true},
        {"a folder whose access list lets another user write",
         [&](const WritePlace& p) {
             setMode(p.folder(), 0755);
             // One more than our own id is certain to be a different user, and the account does
             // not have to exist.
             grantWriteTo(p.folder(), ::geteuid() + 1);
         },
         "others can write to the folder"},
        {"an access list whose mask takes the write away",
         [&](const WritePlace& p) {
             // The order is the point here. A chmod on a folder with an access list changes the
             // mask, so 0755 after the grant cuts the user's 7 down to 5, without write. In the
             // case above the grant comes last and the mask stays 7.
             grantWriteTo(p.folder(), ::geteuid() + 1);
             setMode(p.folder(), 0755);  // the group bits are the mask
         },
         nullptr},
        {"the folder is a link",
         [](const WritePlace& p) {
             const QString real = p.base + QStringLiteral("/real");
             ASSERT_TRUE(QDir().mkpath(real));
             // A link cannot be made over an existing folder. The removal works because the folder
             // is still empty at this point.
             ASSERT_TRUE(QDir().rmdir(p.folder()));
             ASSERT_TRUE(QFile::link(real, p.folder()));
         },
         "the folder is a symbolic link"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This comes before the index is used, so a skipped case makes no folder.
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        const WritePlace place{dir.filePath(QString::number(index++))};
        ASSERT_TRUE(QDir().mkpath(place.folder()));
        // Every case starts from a folder that only its owner can enter, whatever the umask, so a
        // refusal comes from what arrange() did.
        setMode(place.folder(), 0700);
        writeFile(place.victim(), "victim");
        c.arrange(place);
        const QByteArray image("\x89PNG image");
        try {
            writePreviewFile(place.folder().toStdString(), "panel-en-light.png", image);
            // Getting here means that nothing was thrown, which is right only for a case without a
            // refusal text.
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_FALSE(QFileInfo(place.target()).isSymLink());
            EXPECT_EQ(contents(place.target()), image);
        } catch (const PreviewExportError& error) {
            // This must be fatal, as the expected message below is built from c.refusal and a null
            // pointer cannot be appended.
            ASSERT_NE(c.refusal, nullptr) << error.what();
            EXPECT_EQ(error.code, PreviewExportError::Code::writeFailed);
            EXPECT_EQ(std::string(error.what()),
                      "could not write \"" + place.target().toStdString() + "\": " + c.refusal);
        }
        // This holds for both outcomes and catches an image written through a link.
        EXPECT_EQ(contents(place.victim()), QByteArray("victim"));
        // No temporary file stays behind either way.
        const QStringList left =
            QDir(place.folder())
                .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Either list is right here, because a refused case may still contain the link it planted,
        // and System makes even a dangling one appear. Any other name is a leftover.
        EXPECT_TRUE(left.isEmpty() || left == QStringList{QStringLiteral("panel-en-light.png")})
            << left.join(' ').toStdString();
        // No folder stays open to other users while the later cases run. For the case where the
        // folder is a link, this changes the folder it points at.
        setMode(place.folder(), 0700);
    }
}

// A folder on the way to the output that is a link (made by another user where links in
// shared folders are followed) must not carry the image into the folder it points at.
TEST(PreviewFileWrite, NoFolderOnThePathIsReachedThroughALink) {
    struct Case {
        const char* name;
        const char* link;     // made in the case's folder, pointing at its "docs"; none: no link
        const char* folder;   // where the image is written, from the case's folder
        bool relative;        // the folder given from the working folder rather than from "/"
        const char* refusal;  // none: written
    };
    const std::vector<Case> cases = {
        {"no link", nullptr, "docs/out", false, nullptr},
        {"no link, from the working folder", nullptr, "./docs/../docs/out/", true, nullptr},
        {"the parent is a link", "shared", "shared/out", false,
         "a folder on its path is a symbolic link"},
        {"a link from the working folder", "shared", "shared/out", true,
         "a folder on its path is a symbolic link"},
        {"a link inside a folder", "mid/previews", "mid/previews/out", false,
         "a folder on its path is a symbolic link"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The working folder belongs to the whole process, so every round puts it back for the cases
    // and tests that follow.
    const QString working = QDir::currentPath();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString base = dir.filePath(QString::number(index++));
        // All five cases lead to this one file, directly or through a link: "shared/out" and
        // "mid/previews/out" both end in docs/out. Without a link it must be replaced, and with
        // one it must keep its text.
        const QString victim = base + QStringLiteral("/docs/out/panel-en-light.png");
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/docs/out")));
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/mid")));
        writeFile(victim, "victim");
        if (c.link != nullptr) {
            // The link holds an absolute path, so it leads to docs from the case's own folder and
            // from inside mid alike.
            ASSERT_TRUE(QFile::link(base + QStringLiteral("/docs"),
                                    base + QLatin1Char('/') + QLatin1String(c.link)));
        }
        ASSERT_TRUE(QDir::setCurrent(base));
        // The relative form is passed on exactly as written, so "./docs/../docs/out/" also tests
        // dots, a step upwards and a trailing slash.
        const std::string folder =
            c.relative ? std::string(c.folder) : base.toStdString() + "/" + c.folder;
        const QByteArray image("\x89PNG image");
        try {
            writePreviewFile(folder, "panel-en-light.png", image);
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(contents(victim), image);
        } catch (const PreviewExportError& error) {
            ASSERT_NE(c.refusal, nullptr) << error.what();
            // The message must show the path as the caller gave it. For the relative link case
            // that is "shared/out/panel-en-light.png", not its absolute form.
            EXPECT_EQ(std::string(error.what()),
                      "could not write \"" +
                          (std::filesystem::path(folder) / "panel-en-light.png").string() +
                          "\": " + c.refusal);
            EXPECT_EQ(contents(victim), QByteArray("victim"));
        }
        ASSERT_TRUE(QDir::setCurrent(working));
    }
}

// In this process, so the model can be looked at afterwards; the application's style and
// palette are put back for the tests that follow.
class PreviewExportModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The name is kept rather than the pointer, because QApplication deletes the old style
        // object when another one is set.
        style = QApplication::style()->name();
        palette = QApplication::palette();
        font = QApplication::font();
        model = harness.make(true);
    }
    void TearDown() override {
        // The style goes first, since changing it sets the palette back to defaults and would undo
        // a palette restored earlier.
        QApplication::setStyle(style);
        QApplication::setPalette(palette);
        QApplication::setFont(font);
        // The override is shared by the whole process, so it is cleared even if a failed test left
        // it set.
        previewLanguageOverride.reset();
    }

    // The program's name takes the first place, as in a real command line, so the tests list only
    // their options.
    std::vector<std::string> args(std::vector<std::string> options) const {
        options.insert(options.begin(), "spendlark-design-preview");
        return options;
    }

    QTemporaryDir dir;
    QString style;
    QPalette palette;
    QFont font;
    // Members are destroyed in reverse order, so the model goes before the harness that made it.
    // Keep the two in this order.
    test::ModelHarness harness;
    std::unique_ptr<AppModel> model;
};

TEST_F(PreviewExportModel, ASuccessfulExportKeepsTheFixtureStateAndClearsTheLanguage) {
    const std::filesystem::path out = dir.filePath("out").toStdString();
    exportPreviews(
        out, *model,
        args({"--preview-view", "settings", "--preview-page", "budget", "--preview-long-names",
              "--preview-language", "zh", "--preview-appearance", "dark"}));
    EXPECT_TRUE(std::filesystem::exists(out / "budget-long-zh-dark.png"));
    // The image was made in Chinese, so the override had to be set during the export and must be
    // empty again afterwards.
    EXPECT_FALSE(previewLanguageOverride);
    // This is fatal because the next checks index the first two accounts.
    ASSERT_GE(model->accounts().size(), 2u);
    // One name is a single long word with no place to break, the other is long Chinese text, so
    // both kinds of truncation appear in the image.
    EXPECT_EQ(model->accounts()[0].name,
              "VeryLongUnbrokenAccountNameForAccessibilityAndTruncationVerification1234567890");
    EXPECT_EQ(model->accounts()[1].name,
              "这是一个用于验证长账户名称截断和辅助功能的中文示例账户名称非常非常长");
    EXPECT_TRUE(model->budgetEnabled());
    EXPECT_EQ(model->budgetCurrency(), "USD");
    EXPECT_EQ(model->budgetText(), "100");
}

TEST_F(PreviewExportModel, ABadOptionChangesNothingOfTheModel) {
    // Seeding first gives the model known accounts, so an unwanted change by the failed export has
    // something to show up against.
    model->seedDesignPreview(true);
    const AccountList before = model->accounts();
    const auto selected = model->selectedID();
    try {
        // The long names flag stands before the wrong language on purpose: an exporter that
        // applied options as it read them would already have renamed the accounts when it failed.
        exportPreviews(dir.filePath("out").toStdString(), *model,
                       args({"--preview-long-names", "--preview-view", "panel",
                             "--preview-language", "fr", "--preview-appearance", "light"}));
        FAIL() << "no error";
    } catch (const PreviewExportError& error) {
        EXPECT_EQ(error.code, PreviewExportError::Code::invalidOption);
    }
    EXPECT_EQ(model->accounts(), before);
    EXPECT_EQ(model->selectedID(), selected);
    // The rejected language must not stay behind either, or later text in this process could come
    // out in the wrong language.
    EXPECT_FALSE(previewLanguageOverride);
}

}  // namespace
}  // namespace spendlark
