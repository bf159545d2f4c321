/*
 * Switches launch at login on and off by writing, reading and deleting one desktop entry in the
 * user's autostart folder. The file holds the on/off state: isEnabled parses it again at each
 * call, so a change made by the desktop's own settings shows. registerItem writes the program's
 * path through execValue, and isEnabled takes it apart with execArguments and compares the first
 * argument, so the two must stay exact inverses for a path.
 */
#include "Spendlark/platform/AutostartLoginItem.h"

#include <unistd.h>

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

namespace {

// Characters that the quoting rule escapes with a backslash inside a quoted argument.
bool isQuoteEscaped(QChar c) {
    return c == u'"' || c == u'`' || c == u'$' || c == u'\\';
}

// The general escapes of string values (\s \n \t \r \\), applied before the quoting rule.
QString unescapeString(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        if (next == u's') {
            out += u' ';
        } else if (next == u'n') {
            out += u'\n';
        } else if (next == u't') {
            out += u'\t';
        } else if (next == u'r') {
            out += u'\r';
        } else if (next == u'\\') {
            out += u'\\';
        } else {
            // An unknown escape keeps its backslash, because the quoting rule still needs it: \$
            // must reach execArguments whole.
            out += c;
            out += next;
        }
    }
    return out;
}

struct EntryFields {
    bool found = false;
    // The values are kept as they stand in the file, escapes included; execArguments undoes those
    // of Exec.
    QString exec;
    QString hidden;
    QString gnomeEnabled;
};

// Exec, Hidden and X-GNOME-Autostart-enabled of the [Desktop Entry] group; other groups and
// localized keys are ignored.
EntryFields readEntry(const QString& path) {
    EntryFields fields;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fields;
    }
    fields.found = true;
    bool inMainGroup = false;
    const auto lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (QString line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        if (line.startsWith(u'[')) {
            // Every header line decides anew, so an Exec under an action group such as [Desktop
            // Action New] does not replace the program's own.
            inMainGroup = line.trimmed() == u"[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith(u'#')) {
            continue;
        }
        const auto equals = line.indexOf(u'=');
        if (equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // A repeated key overwrites the earlier value, so the last one counts.
        if (key == u"Exec") {
            fields.exec = value;
        } else if (key == u"Hidden") {
            fields.hidden = value;
        } else if (key == u"X-GNOME-Autostart-enabled") {
            fields.gnomeEnabled = value;
        }
    }
    return fields;
}

QString defaultConfigHome() {
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative path is ignored, as the XDG base directory rules ask.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured)) {
        return configured;
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

// The running executable's path as the kernel has it, byte for byte.
QByteArray runningExecutable() {
    QByteArray path(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and counts as a failure.
    if (length <= 0 || length >= path.size()) {
        return {};
    }
    path.truncate(length);
    return path;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString configHome, QString programPath)
    : configHome_(std::move(configHome)), programPath_(std::move(programPath)) {}

XdgAutostartLoginItem::XdgAutostartLoginItem(QString configHome, QByteArray executablePath)
    : configHome_(std::move(configHome)), executablePath_(std::move(executablePath)) {}

std::optional<QString> XdgAutostartLoginItem::pathText(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // Bad bytes decode to replacement characters, which would name a different file, so text with
    // an error is dropped.
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString XdgAutostartLoginItem::entryPath() const {
    const QString home = configHome_.isEmpty() ? defaultConfigHome() : configHome_;
    return home + QStringLiteral("/autostart/") +
           QString::fromUtf8(bundle::applicationID.data(),
                             static_cast<qsizetype>(bundle::applicationID.size())) +
           QStringLiteral(".desktop");
}

// An executable path that was given but is empty or not UTF-8 yields an empty result; it does not
// fall back to the running program.
QString XdgAutostartLoginItem::programPath() const {
    if (!programPath_.isEmpty()) {
        return programPath_;
    }
    // Qt's own path of the program is lossy for bytes that are not UTF-8 and then empty.
    return pathText(executablePath_ ? *executablePath_ : runningExecutable()).value_or(QString());
}

// Example: /opt/a$b/50% is quoted as "/opt/a\$b/50%", and the two replacements then give
// "/opt/a\\$b/50%%" before the marker argument is added. A backslash in the path ends up as four.
QString XdgAutostartLoginItem::execValue(const QString& program) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        // A line feed would end the Exec line and turn the rest of the path into a line of its
        // own.
        if (c.category() == QChar::Other_Control) {
            throw std::runtime_error("program path holds a control character");
        }
        if (isQuoteEscaped(c)) {
            quoted += u'\\';
        }
        quoted += c;
    }
    quoted += u'"';
    // The string-value escape comes last on writing (first on reading); a literal percent
    // sign would otherwise start a field code.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted + u' ' + QString::fromLatin1(autostartArgument);
}

// Undoes execValue in reverse: "/opt/a\\$b/50%%" --autostart first becomes "/opt/a\$b/50%%"
// --autostart, then splits into /opt/a$b/50%% and --autostart, and last the doubled percent sign
// shrinks to one.
QStringList XdgAutostartLoginItem::execArguments(const QString& value) {
    const QString text = unescapeString(value);
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Before any other character a backslash inside quotes stands for itself.
            if (c == u'\\' && i + 1 < text.size() && isQuoteEscaped(text[i + 1])) {
                current += text[++i];
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t') {
            if (inArgument) {
                arguments << current;
                current.clear();
                inArgument = false;
            }
            continue;
        }
        // Tracked apart from the text, so that "" still counts as an argument, an empty one. A
        // quote may also open in mid-argument: a"b c"d is the single argument ab cd.
        inArgument = true;
        if (c == u'"') {
            quoted = true;
        } else {
            current += c;
        }
    }
    // An unclosed quote makes the whole value malformed, and isEnabled then reports false.
    if (quoted) {
        return {};
    }
    if (inArgument) {
        arguments << current;
    }
    for (auto& argument : arguments) {
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    }
    return arguments;
}

bool XdgAutostartLoginItem::isEnabled() const {
    const EntryFields fields = readEntry(entryPath());
    // A key that is absent leaves an empty string, which matches neither word and so does not
    // switch the entry off.
    if (!fields.found || fields.hidden == u"true" || fields.gnomeEnabled == u"false") {
        return false;
    }
    const QString program = programPath();
    const QStringList arguments = execArguments(fields.exec);
    // The check for an empty program matters: Exec="" yields one empty argument, which would
    // otherwise equal a path that could not be read. Arguments after the first are not compared.
    return !program.isEmpty() && !arguments.isEmpty() && arguments.front() == program;
}

void XdgAutostartLoginItem::registerItem() {
    const QString program = programPath();
    if (program.isEmpty()) {
        // An entry would start nothing while the switch showed on.
        throw std::runtime_error("program path is not UTF-8 text");
    }
    const QString path = entryPath();
    // QSaveFile creates no folders, and the autostart folder may not exist yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw std::runtime_error("autostart folder cannot be created");
    }
    // The file is written whole, not edited, so a Hidden=true left by the desktop disappears.
    // execValue may throw here, before the file is opened, which leaves an existing entry as it
    // was.
    const QString contents = QStringLiteral(
                                 "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Spendlark\n"
                                 "Exec=") +
                             execValue(program) +
                             QStringLiteral(
                                 "\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("autostart entry cannot be opened for writing");
    }
    const QByteArray bytes = contents.toUtf8();
    // Only commit puts the new text in place of the old entry. After a short write it is not
    // called, and the temporary file is discarded with the object.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("autostart entry cannot be written");
    }
}

void XdgAutostartLoginItem::unregisterItem() {
    QFile file(entryPath());
    // remove also returns false for a missing file, so existence is checked first to let a
    // repeated call succeed.
    if (file.exists() && !file.remove()) {
        throw std::runtime_error("autostart entry cannot be removed");
    }
}

std::shared_ptr<LoginItem> makeDefaultLoginItem() {
    return std::make_shared<XdgAutostartLoginItem>();
}

}  // namespace spendlark
