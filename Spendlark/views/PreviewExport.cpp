/*
 * Draws one view of the program into a PNG file, as the command line asks. exportPreviews makes
 * the folder, reads the options into a PreviewRequest, seeds the model, sets language, locale and
 * palette, and only then builds the view, because views take their texts and colours while they
 * are made. The canvas is captured after a short settling time, encoded, and written through a
 * temporary file that is renamed into place. Folder access goes through open descriptors instead
 * of repeated path lookups. selectExportPlatform is a separate step that belongs before the
 * application object exists.
 */
#include "Spendlark/views/PreviewExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QGridLayout>
#include <QImage>
#include <QImageWriter>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QRandomGenerator>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/LaunchArguments.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/PanelHost.h"
#include "Spendlark/views/PrivacyPolicySheet.h"

namespace spendlark {

namespace {

// The canvas is the size of the image in pixels, as capture draws at a ratio of 1. The frames
// centred on it are smaller: the privacy frame's 780 points of height fit the plain canvas's 800.
constexpr QSize previewCanvas{1440, 900};
constexpr QSize plainCanvas{1280, 800};
constexpr QSize privacyFrame{680, 780};
constexpr std::string_view longLatinName =
    "VeryLongUnbrokenAccountNameForAccessibilityAndTruncationVerification1234567890";
constexpr std::string_view longChineseName =
    "这是一个用于验证长账户名称截断和辅助功能的中文示例账户名称非常非常长";
// How long the hosted views may settle (posted layouts, deferred rebuilds) before capture.
constexpr int settleMilliseconds = 250;

// Calibrated white 0.94 and 0.12.
QColor canvasGrey(bool dark) {
    // 0.94 of 255 is 239.7, rounded to 240; 0.12 of 255 is 30.6, rounded to 31.
    return dark ? QColor(31, 31, 31) : QColor(240, 240, 240);
}

// The canvas behind the framed view.
class PreviewCanvas : public QWidget {
public:
    explicit PreviewCanvas(bool dark) : dark_(dark) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), canvasGrey(dark_));
    }

private:
    bool dark_;
};

// Frames a view on the window-background colour.
QWidget* framed(QWidget* view, std::optional<QSize> size) {
    auto* frame = new QWidget;
    frame->setAutoFillBackground(true);
    frame->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the frame the view's parent. The frame itself has no parent until
    // exportPreviews puts it in the root's layout.
    layout->addWidget(view);
    if (size) {
        frame->setFixedSize(*size);
    } else {
        // Without a size the frame takes the view's own: the panel fixes itself at 320 points
        // wide, so its frame is 320 wide too.
        frame->setFixedSize(frame->sizeHint());
    }
    return frame;
}

// Puts the separator before every value but the first: "en" and "zh" give "en, zh" for the option
// error.
std::string joined(std::initializer_list<std::string_view> values) {
    std::string text;
    for (std::string_view value : values) {
        if (!text.empty()) {
            text += ", ";
        }
        text += value;
    }
    return text;
}

// Owns one file descriptor and closes it on every way out, exceptions included. A negative value
// means that it holds nothing. Copying is deleted because two owners would close the same number
// twice, the second time perhaps a descriptor opened meanwhile for something else.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
    // nothing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now, reporting what close reports (a delayed write error among others).
    bool close() {
        // The field is cleared before closing, so the destructor doesn't close the number again,
        // even when close reports an error.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A path split into the folders that lead to its last name, and that name ("" for "/" or ".").
struct FolderPath {
    bool absolute = false;
    std::vector<std::string> parents;
    std::string last;
};

// Drops empty and "." parts, so "/tmp/./shots/" becomes absolute, parents {"tmp"} and last
// "shots". The trailing slash would otherwise leave an empty last name. A ".." stays as a part and
// is opened like any other folder name.
FolderPath splitPath(const std::filesystem::path& path) {
    FolderPath split;
    split.absolute = path.is_absolute();
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            split.parents.push_back(part.string());
        }
    }
    if (!split.parents.empty()) {
        split.last = std::move(split.parents.back());
        split.parents.pop_back();
    }
    return split;
}

// A folder inside `folder`, opened only when the name is not a link: -1 and errno otherwise.
int openFolderAt(int folder, const char* name) {
    return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the name inside `folder` is a symbolic link: the reason a folder did not open.
bool isLinkAt(int folder, const char* name) {
    // NOFOLLOW makes this look at the name itself, not at what a link points to. A name that can't
    // be examined counts as no link, and the caller reports its earlier error instead. The call
    // may change errno, so callers save theirs first.
    struct stat link {};
    return ::fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
}

// Opens the folder that holds the path's last name one folder at a time from "/" or the
// working folder, following no link on the way: a link that another user put in a parent
// could otherwise send the file anywhere that user chooses. Missing folders are made when
// `create` is set. Throws the reason as a std::runtime_error.
int openParentFolder(const FolderPath& path, bool create) {
    // The walk for "a/b/shots" starts at ".", opens a, then b inside a, and returns b's
    // descriptor; "shots" is left to the caller. The returned descriptor is the caller's to close.
    Descriptor folder(::open(path.absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    for (const auto& name : path.parents) {
        int next = openFolderAt(folder.get(), name.c_str());
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: someone else may have made the folder since the attempt to
            // open it. The second open then decides whether the name really is a folder.
            if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                throw std::runtime_error(std::strerror(errno));
            }
            next = openFolderAt(folder.get(), name.c_str());
        }
        if (next < 0) {
            // Saved before isLinkAt, whose own system call could overwrite errno and hide why the
            // folder did not open.
            const int error = errno;
            if (isLinkAt(folder.get(), name.c_str())) {
                throw std::runtime_error("a folder on its path is a symbolic link");
            }
            throw std::runtime_error(std::strerror(error));
        }
        // The old folder is closed only now, since next had to be opened relative to it.
        folder.reset(next);
    }
    return folder.release();
}

// Makes the folder and any missing parents, and accepts one that is already there. Every failure
// leaves as a PreviewExportError that names the full path; plain runtime errors from
// openParentFolder are turned into one by fail.
void createDirectory(const std::filesystem::path& directory) {
    const FolderPath path = splitPath(directory);
    const auto fail = [&directory](const std::string& reason) {
        throw PreviewExportError(
            PreviewExportError::Code::directory,
            "could not create the folder \"" + directory.string() + "\": " + reason);
    };
    try {
        const Descriptor parent(openParentFolder(path, true));
        // "/" and "." have no last name; they exist already, so there is nothing to make.
        if (path.last.empty()) {
            return;
        }
        // EEXIST also comes when the name belongs to a plain file, so the check below asks what it
        // is and reports ENOTDIR if it isn't a folder.
        if (::mkdirat(parent.get(), path.last.c_str(), 0777) != 0 && errno != EEXIST) {
            fail(std::strerror(errno));
        }
        // The folder itself may still be a link: the write refuses it, naming it.
        struct stat info {};
        if (::fstatat(parent.get(), path.last.c_str(), &info, 0) != 0) {
            fail(std::strerror(errno));
        }
        if (!S_ISDIR(info.st_mode)) {
            fail(std::strerror(ENOTDIR));
        }
    } catch (const PreviewExportError&) {
        // An error raised by fail already has its code and path, so it passes unchanged instead of
        // being wrapped a second time.
        throw;
    } catch (const std::runtime_error& error) {
        fail(error.what());
    }
}

// Works on a copy of the account list and gives it back through setAccounts. The first account
// gets the Latin name and the second the Chinese one; with fewer than two accounts nothing
// changes.
void renameForLongNames(AppModel& model) {
    AccountList accounts = model.accounts();
    if (accounts.size() <= 1) {
        return;
    }
    accounts[0].name = std::string(longLatinName);
    accounts[1].name = std::string(longChineseName);
    model.setAccounts(std::move(accounts));
}

// Lets the hosted views settle, then draws the whole canvas at one pixel per point.
QImage capture(QWidget& root) {
    // A local loop lets timers and queued calls run for 250 ms, because the views finish part of
    // their layout after being shown. Layout requests still queued when it ends are delivered
    // directly, so the drawing does not show half-placed widgets.
    QEventLoop loop;
    QTimer::singleShot(settleMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    QImage image(root.size(), QImage::Format_RGB32);
    // An empty size or failed allocation gives a null image. It is returned as it is, and
    // encodePNG turns it into empty bytes.
    if (image.isNull()) {
        return image;
    }
    image.setDevicePixelRatio(1);
    image.fill(QApplication::palette().color(QPalette::Window));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    root.render(&painter, QPoint(), QRegion(),
                QWidget::DrawWindowBackground | QWidget::DrawChildren);
    // Painting is ended explicitly, so the painter no longer holds the image when it is returned.
    painter.end();
    return image;
}

// Empty bytes stand for every failure: a null image, a buffer that does not open or an encoder
// error. exportPreviews reports them all as renderFailed.
QByteArray encodePNG(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly)) {
        return {};
    }
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        return {};
    }
    return bytes;
}

// Being noreturn, it lets callers go on without a return after it: past a refusal, the descriptors
// and errno checks that follow can count on success.
[[noreturn]] void refuseWrite(const std::filesystem::path& path, const std::string& reason) {
    throw PreviewExportError(PreviewExportError::Code::writeFailed,
                             "could not write \"" + path.string() + "\": " + reason);
}

// A fresh name beside name, taken only by a file that this call creates.
std::string temporaryName(const std::string& name) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string temporary = "." + name + ".";
    for (int i = 0; i < 8; ++i) {
        // sizeof counts the literal's closing NUL, so 1 is taken off; bounded leaves out its upper
        // limit, which makes the last index the digit 9. "panel-en-dark.png" becomes something
        // like ".panel-en-dark.png.aB3xY9kQ".
        temporary += letters[QRandomGenerator::system()->bounded(int(sizeof(letters) - 1))];
    }
    return temporary;
}

// write may take only part of the bytes, so the loop moves on by what was written: 10000 bytes
// with 4096 accepted leave 5904 for the next turn. An interrupted call is repeated. The final
// fsync puts the content on disk before the caller renames the file over the old one.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    auto left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return ::fsync(fd) == 0;
}

}  // namespace

// A missing option, one without a value and one with a value outside the list all end in the same
// error, which names the accepted values. The comparison is exact, so "EN" is refused.
std::string requiredOptionValue(const std::vector<std::string>& arguments,
                                const std::string& option,
                                std::initializer_list<std::string_view> allowed) {
    if (const std::string* value = argumentAfter(arguments, option)) {
        if (std::find(allowed.begin(), allowed.end(), *value) != allowed.end()) {
            return *value;
        }
    }
    throw PreviewExportError(PreviewExportError::Code::invalidOption,
                             "\"" + option + "\" must be followed by one of: " + joined(allowed));
}

// An absent option and an unknown page name both give nullopt; readPreviewRequest then falls back
// to the overview page.
std::optional<AppPage> previewPageOption(const std::vector<std::string>& arguments) {
    if (const std::string* name = argumentAfter(arguments, "--preview-page")) {
        return appPageFromRawValue(*name);
    }
    return std::nullopt;
}

// The suffixes come in a fixed order: base name "budget" with longNames and minimum in dark
// English gives "budget-long-minimum-en-dark.png". Each part comes from a fixed set of words
// without slashes, so the result is a single name, as writePreviewFile needs for its calls
// relative to the folder.
std::string PreviewRequest::fileName() const {
    std::string name = baseName;
    if (longNames) {
        name += "-long";
    }
    if (productFallback) {
        name += "-fallback";
    }
    if (minimum) {
        name += "-minimum";
    }
    return name + "-" + language + "-" + appearance + ".png";
}

// Only the design preview's canvas has a minimum variant. On the plain 1280 by 800 canvas the
// frame is always 1100 by 700, because 780 would leave just 10 points above and below.
QSize PreviewRequest::settingsFrame() const {
    if (canvas != previewCanvas) {
        return {1100, 700};
    }
    return minimum ? QSize(900, 650) : QSize(1100, 780);
}

// Options are checked in the order language, appearance, view, and the first wrong one ends the
// reading. Outside a design preview the three extra flags and the page option have no effect here,
// so the settings view is then named "settings" rather than after a page.
PreviewRequest readPreviewRequest(const std::vector<std::string>& arguments, bool isDesignPreview) {
    PreviewRequest request;
    request.language = requiredOptionValue(arguments, "--preview-language", {"en", "zh"});
    request.appearance = requiredOptionValue(arguments, "--preview-appearance", {"light", "dark"});
    request.view =
        requiredOptionValue(arguments, "--preview-view", {"panel", "settings", "privacy"});
    request.canvas = isDesignPreview ? previewCanvas : plainCanvas;
    if (isDesignPreview) {
        request.longNames = hasArgument(arguments, "--preview-long-names");
        request.productFallback = hasArgument(arguments, "--preview-product-fallback");
        request.minimum = hasArgument(arguments, "--preview-minimum");
    }
    if (request.view == "settings") {
        if (!isDesignPreview) {
            request.baseName = "settings";
        } else {
            request.baseName =
                std::string(rawValue(previewPageOption(arguments).value_or(AppPage::overview)));
        }
    } else {
        request.baseName = request.view;
    }
    return request;
}

QPalette previewPalette(bool dark) {
    struct Colors {
        QColor window, text, base, alternate, button, highlight, link, placeholder, disabled;
        QColor light, midlight, mid, darkShade, shadow, tooltip;
    };
    // The colours are given by position, so both lists must follow the order of the fields in
    // Colors: window, text and base come first, tooltip last.
    const Colors c =
        dark ? Colors{QColor(50, 50, 50),    QColor(230, 230, 230), QColor(30, 30, 30),
                      QColor(42, 42, 42),    QColor(60, 60, 60),    QColor(47, 111, 191),
                      QColor(110, 170, 255), QColor(140, 140, 140), QColor(127, 127, 127),
                      QColor(90, 90, 90),    QColor(72, 72, 72),    QColor(40, 40, 40),
                      QColor(25, 25, 25),    QColor(0, 0, 0),       QColor(60, 60, 60)}
             : Colors{QColor(236, 236, 236), QColor(30, 30, 30),    QColor(255, 255, 255),
                      QColor(245, 245, 245), QColor(242, 242, 242), QColor(48, 120, 210),
                      QColor(10, 96, 194),   QColor(128, 128, 128), QColor(150, 150, 150),
                      QColor(255, 255, 255), QColor(226, 226, 226), QColor(190, 190, 190),
                      QColor(160, 160, 160), QColor(110, 110, 110), QColor(255, 255, 220)};
    QPalette palette;
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.alternate);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.button);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, c.highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, c.link);
    palette.setColor(QPalette::LinkVisited, c.link);
    palette.setColor(QPalette::PlaceholderText, c.placeholder);
    palette.setColor(QPalette::ToolTipBase, c.tooltip);
    palette.setColor(QPalette::ToolTipText, c.text);
    palette.setColor(QPalette::Light, c.light);
    palette.setColor(QPalette::Midlight, c.midlight);
    palette.setColor(QPalette::Mid, c.mid);
    palette.setColor(QPalette::Dark, c.darkShade);
    palette.setColor(QPalette::Shadow, c.shadow);
    // setColor without a group sets a role for all groups, the disabled one included. These
    // overrides must therefore come after the plain calls, or the disabled text would get the
    // normal colour back.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, c.disabled);
    }
    return palette;
}

void applyPreviewAppearance(bool dark) {
    // Fusion draws from the palette and looks alike on every desktop, so the image does not depend
    // on the user's theme. The palette follows the style, so that the preview's colours have the
    // last word.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(previewPalette(dark));
    // The same families as the program's, so the images look like it.
    applyApplicationFonts();
}

bool exportSelectsOffscreenPlatform(const std::vector<std::string>& arguments,
                                    bool isDesignPreviewBuild, bool platformInEnvironment) {
    // "--export-previews" as the last argument is ignored and the windows open as usual.
    if (!isDesignPreviewBuild || argumentAfter(arguments, "--export-previews") == nullptr) {
        return false;
    }
    const bool platformOption =
        hasArgument(arguments, "-platform") || hasArgument(arguments, "--platform");
    // A platform the user chose, through the environment or an option, takes precedence over
    // offscreen.
    return !platformInEnvironment && !platformOption;
}

// Has to run before the QApplication is constructed, because Qt reads QT_QPA_PLATFORM at that
// point. A variable that is set but empty counts as not chosen.
void selectExportPlatform(const std::vector<std::string>& arguments) {
    const auto identifier = bundle::identifier();
    const bool designPreview = identifier && *identifier == bundle::designPreviewID;
    if (exportSelectsOffscreenPlatform(arguments, designPreview,
                                       !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

namespace {

// Whether the folder's access list lets anyone but this user write: a named user or group with
// write, or the owning group with write when it is not ours (each as the mask allows). The
// list is read in the kernel's own form from the extended attribute, so no library is needed;
// a folder without one has only its mode bits.
bool aclGrantsOthersWrite(int folder, const struct stat& info) {
    std::array<unsigned char, 4096> buffer{};
    // A result below zero is mostly the ordinary case of a folder without a list, and the caller's
    // mode-bit tests then decide alone.
    const ssize_t size =
        ::fgetxattr(folder, "system.posix_acl_access", buffer.data(), buffer.size());
    if (size < 0) {
        // ERANGE: a list too long to read is not trusted either.
        return errno == ERANGE;
    }
    constexpr std::size_t header = 4;
    constexpr std::size_t entrySize = 8;
    // The length must be the header plus whole entries: 44 bytes are 4 + 5 * 8 and pass, 45 do
    // not. The first test also keeps the subtraction from wrapping around. A list of unexpected
    // shape counts as letting others write.
    if (static_cast<std::size_t>(size) < header ||
        (static_cast<std::size_t>(size) - header) % entrySize != 0) {
        return true;
    }
    // The list stores its numbers with the low byte first, so they are put together byte by byte
    // and the result does not depend on the machine's byte order or on alignment.
    auto read16 = [&](std::size_t at) {
        return static_cast<unsigned>(buffer[at] | (buffer[at + 1] << 8));
    };
    auto read32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(buffer[at]) |
               (static_cast<std::uint32_t>(buffer[at + 1]) << 8) |
               (static_cast<std::uint32_t>(buffer[at + 2]) << 16) |
               (static_cast<std::uint32_t>(buffer[at + 3]) << 24);
    };
    enum : unsigned { user = 0x02, groupObject = 0x04, group = 0x08, mask = 0x10 };
    constexpr unsigned write = 0x02;
    // The mask may stand after the entries it limits, so a first pass looks for it. Without one,
    // 0x07 leaves the permissions as they are. An entry with 7 under a mask of 5 comes to 7 & 5 &
    // 2 = 0, so it does not write.
    unsigned allowed = 0x07;
    for (std::size_t at = header; at < static_cast<std::size_t>(size); at += entrySize) {
        if (read16(at) == mask) {
            allowed = read16(at + 2);
        }
    }
    for (std::size_t at = header; at < static_cast<std::size_t>(size); at += entrySize) {
        const unsigned tag = read16(at);
        const bool writes = (read16(at + 2) & allowed & write) != 0;
        const std::uint32_t id = read32(at + 4);
        if (!writes) {
            continue;
        }
        // The user's own id in a named entry is harmless, but a named group counts whatever its
        // id, since it may have other members. Entries with other tags are passed over; the caller
        // tests write access for everyone else through the mode bits.
        if ((tag == user && id != ::geteuid()) || tag == group ||
            (tag == groupObject && info.st_gid != ::getegid())) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Checks the folder and any file already under the name, writes the bytes to a new temporary file
// beside it, then renames that over the name. A reader therefore finds the old file or the
// complete new one, never a part. Missing folders are not made here; that is createDirectory's
// work. Every refusal is thrown as writeFailed.
void writePreviewFile(const std::filesystem::path& directory, const std::string& name,
                      const QByteArray& bytes) {
    const std::filesystem::path target = directory / name;
    // Everything below is relative to this one folder, reached without following a link, so
    // no link put or swapped in on the way counts.
    const FolderPath path = splitPath(directory);
    Descriptor parent(-1);
    try {
        parent.reset(openParentFolder(path, false));
    } catch (const std::runtime_error& error) {
        refuseWrite(target, error.what());
    }
    // For "/" or "." the parent already is the folder. Its descriptor is duplicated, so that
    // parent and folder each close one of their own.
    Descriptor folder(path.last.empty() ? ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0)
                                        : openFolderAt(parent.get(), path.last.c_str()));
    if (folder.get() < 0) {
        const int error = errno;
        if (isLinkAt(parent.get(), path.last.c_str())) {
            refuseWrite(target, "the folder is a symbolic link");
        }
        refuseWrite(target, std::strerror(error));
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the owner and mode belong to the very folder that
    // the calls below use.
    if (::fstat(folder.get(), &info) != 0) {
        refuseWrite(target, std::strerror(errno));
    }
    // In a sticky folder others can neither replace nor remove what is ours, but its owner
    // can: only the user's own or root's will do.
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    const bool othersWrite = (info.st_mode & S_IWOTH) != 0 ||
                             ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid()) ||
                             aclGrantsOthersWrite(folder.get(), info);
    // A usual /tmp, owned by root with mode 1777, passes because it is sticky. A folder of the
    // user's own with mode 0777 passes here but is refused by the next test, and one with 0775
    // passes both if its group is the user's and no access list adds a writer.
    if (info.st_uid != ::geteuid() && !(sticky && info.st_uid == 0)) {
        refuseWrite(target, "the folder belongs to another user");
    }
    if (!sticky && othersWrite) {
        refuseWrite(target, "others can write to the folder");
    }
    struct stat existing {};
    // A missing file is the normal case. One that exists will be replaced, unless it is a link or,
    // in a sticky folder, belongs to someone else. These refusals come before the temporary file
    // is made, so they leave nothing to clean up.
    if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            refuseWrite(target, "it is a symbolic link");
        }
        if (sticky && existing.st_uid != ::geteuid()) {
            refuseWrite(target, "it belongs to another user");
        }
    } else if (errno != ENOENT) {
        refuseWrite(target, std::strerror(errno));
    }

    std::string temporary;
    int fd = -1;
    // O_EXCL makes the open fail when the name is taken, so an existing file is never written to.
    // Only EEXIST is worth another random name; other errors would come back, so they end the loop
    // with errno kept for the message.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(name);
        fd = ::openat(folder.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        refuseWrite(target, std::strerror(errno));
    }
    Descriptor file(fd);
    // rename replaces the name itself; a link put there meanwhile is replaced, not followed.
    if (!writeAll(file.get(), bytes) || !file.close() ||
        ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        // unlinkat may change errno, so the reason of the failed write, close or rename is saved
        // before the temporary file is removed.
        const int error = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        refuseWrite(target, std::strerror(error));
    }
}

// Uses the process's own launch arguments; the overload below takes them as a parameter.
void exportPreviews(const std::filesystem::path& directory, AppModel& model) {
    exportPreviews(directory, model, launchArguments());
}

void exportPreviews(const std::filesystem::path& directory, AppModel& model,
                    const std::vector<std::string>& arguments) {
    // The folder comes first, so one that can't be made is reported before a wrong option.
    createDirectory(directory);
    const PreviewRequest request = readPreviewRequest(arguments, model.isDesignPreview());
    const bool chinese = request.language == "zh";
    const bool dark = request.appearance == "dark";

    // Set before the model is seeded and any view is made, and kept until the image has been
    // written.
    previewLanguageOverride = request.language;
    // The seeding steps build on each other: the base data first, then the variants. Long names
    // come after them, because they are put on whatever accounts the model holds by then.
    model.seedDesignPreview(true);
    if (model.isStoreScreenshot()) {
        model.seedStoreScreenshot();
    }
    if (model.isDesignPreview()) {
        if (request.productFallback) {
            model.seedProductFallbackPreview();
        }
        if (request.longNames) {
            renameForLongNames(model);
        }
        // Compares the option's text itself, so these budget values are set for any view in a
        // design preview, the panel as well as the settings pages.
        if (const std::string* page = argumentAfter(arguments, "--preview-page");
            page != nullptr && *page == "budget") {
            model.setBudgetEnabled(true);
            model.setBudgetCurrency("USD");
            model.setBudgetText("100");
        }
    }

    // The default applies only to QLocale objects made afterwards, so it is set before the views
    // are built.
    QLocale::setDefault(
        chinese ? QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China)
                : QLocale(QLocale::English));
    applyPreviewAppearance(dark);

    // The canvas lives on the stack and owns the frame and view through its layout, so they are
    // destroyed with it when the function ends, also by an exception. The model is only referred
    // to and stays the caller's.
    PreviewCanvas root(dark);
    root.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                        Qt::WindowDoesNotAcceptFocus);
    // Drawn without appearing on the user's screen, whatever platform runs the export.
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.setAttribute(Qt::WA_ShowWithoutActivating);
    root.setFixedSize(request.canvas);
    QWidget* view = nullptr;
    if (request.view == "privacy") {
        view = framed(new PrivacyPolicySheet, privacyFrame);
    } else if (request.view == "settings") {
        view = framed(new SettingsView(model), request.settingsFrame());
    } else {
        // The exported panel takes no input, so "Open app" has nothing to open.
        view = framed(makePanel(model, [] {}), std::nullopt);
    }
    auto* layout = new QGridLayout(&root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view, 0, 0, Qt::AlignCenter);
    // Showing is needed even though nothing appears on screen: it makes Qt polish and lay out the
    // widgets before capture draws them.
    root.show();

    const QByteArray png = encodePNG(capture(root));
    if (png.isEmpty()) {
        throw PreviewExportError(PreviewExportError::Code::renderFailed,
                                 "the image could not be drawn or encoded as PNG");
    }
    // The folder is opened again by its path and checked there from the start; nothing is carried
    // over from createDirectory.
    writePreviewFile(directory, request.fileName(), png);
    root.hide();
    previewLanguageOverride.reset();
}

}  // namespace spendlark
