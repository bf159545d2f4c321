#include "Spendlark/model/DefaultsStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QtGlobal>

#include "Spendlark/model/IniReader.h"

namespace spendlark {

std::optional<std::string> DefaultsStore::data(const std::string& key) const {
    auto v = value(key);
    if (v) {
        if (auto* d = std::get_if<DefaultsData>(&*v)) {
            return d->bytes;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DefaultsStore::text(const std::string& key) const {
    auto v = value(key);
    if (v) {
        if (auto* t = std::get_if<std::string>(&*v)) {
            return *t;
        }
    }
    return std::nullopt;
}

std::optional<bool> DefaultsStore::boolean(const std::string& key) const {
    auto v = value(key);
    if (v) {
        if (auto* b = std::get_if<bool>(&*v)) {
            return *b;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> DefaultsStore::textList(const std::string& key) const {
    auto v = value(key);
    if (v) {
        if (auto* l = std::get_if<std::vector<std::string>>(&*v)) {
            return *l;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DefaultsStore::failure() const {
    if (auto detail = failureDetail()) {
        return detail->text();
    }
    return std::nullopt;
}

std::string DefaultsFailure::text() const {
    const std::string file = "The settings file " + path;
    const std::string because = reason.empty() ? std::string() : " (" + reason + ")";
    const std::string inMemory = " Changes are kept in memory for this run and not saved.";
    switch (kind) {
        case Kind::unreadable:
            return file + " could not be read" + because + "; it was left as it is." + inMemory;
        case Kind::damaged:
            return file + " has lines that could not be read; it was left as it is" +
                   (keptAside.empty() ? std::string(" (a copy could not be made)")
                                      : ", and a copy of it was kept at " + keptAside) +
                   "." + inMemory;
        case Kind::tooLarge:
            return file + " is larger than 16 MiB and was not read; it was left as it is." +
                   inMemory;
        case Kind::readOnly:
            return file + " is read-only." + inMemory;
        case Kind::writeFailed:
            return file + " could not be written" + because +
                   ". Changes are not saved; writing is tried again.";
    }
    return file + " could not be used.";
}

void DefaultsStore::removeKeysWithPrefix(const std::string& prefix) {
    for (const auto& key : keys()) {
        if (key.starts_with(prefix)) {
            remove(key);
        }
    }
}

std::optional<DefaultsValue> MemoryDefaultsStore::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemoryDefaultsStore::set(const std::string& key, DefaultsValue value) {
    values_[key] = std::move(value);
}

void MemoryDefaultsStore::remove(const std::string& key) {
    values_.erase(key);
}

std::vector<std::string> MemoryDefaultsStore::keys() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [key, _] : values_) {
        out.push_back(key);
    }
    return out;
}

namespace {

QString encodeValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, DefaultsData>) {
                return QStringLiteral("data:") +
                       QString::fromLatin1(QByteArray::fromStdString(v.bytes).toBase64());
            } else if constexpr (std::is_same_v<T, std::string>) {
                return QStringLiteral("text:") + QString::fromStdString(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? QStringLiteral("bool:true") : QStringLiteral("bool:false");
            } else {
                QJsonArray array;
                for (const auto& item : v) {
                    array.append(QString::fromStdString(item));
                }
                return QStringLiteral("list:") +
                       QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
            }
        },
        value);
}

// A value in none of the typed forms (edited by hand, damaged, or in a form the store never
// writes and never decodes, such as a list or a QDataStream image) still counts as present:
// it reads back as raw data, which no typed reader accepts and no JSON decoder mistakes for a
// valid record, so "present but unreadable" never turns into "absent".
DefaultsValue rawValue(const QString& stored) {
    return DefaultsData{stored.toStdString()};
}

DefaultsValue decodeValue(const IniEntry& entry, const QByteArray& source) {
    if (!entry.text) {
        // Its text as it stands in the file.
        const QByteArrayView text = iniValueText(entry, source);
        return DefaultsData{std::string(text.data(), static_cast<std::size_t>(text.size()))};
    }
    const QString& stored = *entry.text;
    if (stored.startsWith(QLatin1String("text:"))) {
        return DefaultsValue(QStringView(stored).sliced(5).toUtf8().toStdString());
    }
    if (stored == QLatin1String("bool:true")) {
        return DefaultsValue(true);
    }
    if (stored == QLatin1String("bool:false")) {
        return DefaultsValue(false);
    }
    if (stored.startsWith(QLatin1String("data:"))) {
        auto decoded = QByteArray::fromBase64Encoding(QStringView(stored).sliced(5).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return rawValue(stored);
        }
        return DefaultsValue(DefaultsData{decoded.decoded.toStdString()});
    }
    if (stored.startsWith(QLatin1String("list:"))) {
        QJsonParseError error{};
        auto doc = QJsonDocument::fromJson(QStringView(stored).sliced(5).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) {
            return rawValue(stored);
        }
        const QJsonArray array = doc.array();
        std::vector<std::string> list;
        list.reserve(static_cast<std::size_t>(array.size()));
        for (const auto& item : array) {
            if (!item.isString()) {
                return rawValue(stored);
            }
            list.push_back(item.toString().toStdString());
        }
        return DefaultsValue(std::move(list));
    }
    return rawValue(stored);
}

// QSettings treats "/" in a key as a group separator and "\\" specially; account ids and
// currency codes never hold either, but the key must round-trip whatever it holds.
QString settingsKey(const std::string& key) {
    return QString::fromLatin1(QByteArray::fromStdString(key).toPercentEncoding("._-:"));
}

std::string storeKey(const QString& key) {
    return QByteArray::fromPercentEncoding(key.toLatin1()).toStdString();
}

// Whether the bytes can be what an INI writer left: UTF-8 text with no control characters but
// tabs and line ends. The INI reader takes anything else without a word, and a rewrite would
// turn it into something else.
bool isPlainText(const QByteArray& bytes) {
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // (The writer escapes every other control character but DEL, which it writes as is.)
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    // Well-formed: no stray continuation byte, overlong form, encoded surrogate, value past
    // U+10FFFF or sequence cut short.
    return QByteArrayView(bytes).isValidUtf8();
}

std::string systemReason(int error) {
    return std::strerror(error);
}

// Live stores, so a store that opens a file first waits for the writes that others in this
// process still owe it: a fresh read always sees every change made before it.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::list<SettingsDefaultsStore*>& registry() {
    static std::list<SettingsDefaultsStore*> stores;
    return stores;
}

// A copy of a damaged file's exact bytes next to it, named "<file>.unreadable" or, when such
// copies exist with other bytes, "<file>.unreadable.<n>" with the next number, so the highest
// number is the newest. An identical copy is reused and, when it is not the newest, takes the
// next number. Of the copies only the newest `keep` stay, so a file damaged anew at every start
// does not fill the disk.
std::string keepAside(const QString& path, const QByteArray& bytes, int keep) {
    const QFileInfo file(path);
    const QString base = file.dir().filePath(file.fileName() + QStringLiteral(".unreadable"));
    const QRegularExpression copyName(QStringLiteral("^") +
                                      QRegularExpression::escape(file.fileName()) +
                                      QStringLiteral("\\.unreadable(?:\\.([1-9][0-9]{0,8}))?$"));
    std::map<int, QString> copies;  // by number
    for (const QFileInfo& entry : file.dir().entryInfoList(QDir::Files | QDir::Hidden)) {
        const auto match = copyName.match(entry.fileName());
        if (match.hasMatch() && !entry.isSymLink() && entry.ownerId() == ::geteuid()) {
            copies[match.captured(1).isEmpty() ? 1 : match.captured(1).toInt()] =
                entry.absoluteFilePath();
        }
    }
    const int highest = copies.empty() ? 0 : copies.rbegin()->first;
    const QString next =
        highest == 0 ? base : base + QLatin1Char('.') + QString::number(highest + 1);
    QString kept;
    for (auto it = copies.begin(); it != copies.end(); ++it) {
        QFile existing(it->second);
        if (existing.size() == bytes.size() && existing.open(QIODevice::ReadOnly) &&
            existing.readAll() == bytes) {
            kept = it->second;
            if (it->first != highest && QFile::rename(kept, next)) {
                kept = next;
                copies[highest + 1] = next;
            }
            copies.erase(it);
            break;
        }
    }
    if (kept.isEmpty()) {
        QFile copy(next);
        // NewOnly: never through a link or over a file that appeared meanwhile.
        if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            return {};
        }
        if (copy.write(bytes) != bytes.size() || !copy.flush()) {
            copy.remove();
            return {};
        }
        kept = next;
    }
    copies.erase(highest + 1);
    // The kept copy is the newest; of the others the highest numbers stay.
    int others = 0;
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        if (++others >= keep) {
            QFile::remove(it->second);
        }
    }
    return kept.toStdString();
}

// The folder beside the file where writes are prepared: the user's own and closed to others,
// so the writer's temporary and lock files are private whatever the umask. None when it
// cannot be had.
std::optional<QString> privateFolder(const QFileInfo& target) {
    const QString folder = target.absoluteDir().filePath(QLatin1Char('.') + target.fileName() +
                                                         QStringLiteral(".tmp"));
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
        return std::nullopt;
    }
    return folder;
}

// What the writer names its files in the private folder: this program's mark, the process id
// (see writerAlive), a number the process never uses again (no name of ours stands for a second
// file) and QTemporaryFile's six letters. Writers of earlier versions, which wrote through
// QSettings, also left its ".lock" and its own temporary with six more letters.
const QLatin1String writeMark("spendlark-write-");

QString writerPrefix() {
    static std::atomic<std::uint64_t> writes = 0;
    return writeMark + QString::number(::getpid()) + QLatin1Char('-') + QString::number(++writes) +
           QLatin1Char('-');
}

const QRegularExpression& writerName() {
    static const QRegularExpression name(QStringLiteral("^") + writeMark +
                                         QStringLiteral("([0-9]{1,10})-[0-9]+-[A-Za-z0-9]{6}"
                                                        "(?:\\.lock|\\.[A-Za-z0-9]{6})?$"));
    return name;
}

// The whole state into a file in the private folder, then renamed over the target: a reader
// sees the old file or the new one, never half of one. A state the next start would refuse to
// read (over its size bound) is not written at all: the file stays the last good one. Empty
// when it worked, else why not.
std::optional<std::string> writeWhole(const QString& target,
                                      const std::map<QString, IniEntry>& values,
                                      const QByteArray& source) {
    const auto bytes = writeIni(values, source, SettingsDefaultsStore::maximumFileSize);
    if (!bytes) {
        return "it would be larger than the 16 MiB a start reads";
    }
    const QFileInfo info(target);
    if (!QDir().mkpath(info.absolutePath())) {
        return "its folder could not be created";
    }
    const auto folder = privateFolder(info);
    if (!folder) {
        return "no private folder could be made beside it";
    }
    QTemporaryFile temporary(QDir(*folder).filePath(writerPrefix() + QStringLiteral("XXXXXX")));
    if (!temporary.open()) {
        return temporary.errorString().toStdString();
    }
    if (temporary.write(*bytes) != bytes->size() || !temporary.flush()) {
        return temporary.errorString().toStdString();
    }
    temporary.close();
    // Account names and ids are the user's business alone.
    QFile::setPermissions(temporary.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray from = QFile::encodeName(temporary.fileName());
    const QByteArray to = QFile::encodeName(info.absoluteFilePath());
    if (::rename(from.constData(), to.constData()) != 0) {
        return systemReason(errno);
    }
    return std::nullopt;
}

// A write of this process, or of another one still running, is under way.
bool writerAlive(qint64 pid) {
    if (pid == ::getpid()) {
        return true;
    }
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

SettingsDefaultsStore::SettingsDefaultsStore(const std::string& filePath,
                                             std::chrono::milliseconds retryInterval)
    : path_(filePath), target_(QString::fromStdString(filePath)), retryInterval_(retryInterval) {
    {
        std::lock_guard lock(registryMutex());
        for (auto* store : registry()) {
            if (store->path_ == path_ || store->target_ == target_) {
                store->flush();
            }
        }
        registry().push_back(this);
    }
    open();
    removeLeftovers();
}

SettingsDefaultsStore::~SettingsDefaultsStore() {
    {
        std::lock_guard lock(registryMutex());
        registry().remove(this);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void SettingsDefaultsStore::open() {
    auto fail = [this](DefaultsFailure::Kind kind, std::string reason = {}) {
        readOnly_ = true;
        openFailure_ = DefaultsFailure{kind, path_, {}, std::move(reason)};
    };
    const QByteArray name = QFile::encodeName(target_);
    struct stat link {};
    if (::lstat(name.constData(), &link) != 0) {
        // Nothing there (or a plain file where a folder should be, which the first write
        // reports): the first change creates it.
        if (errno != ENOENT && errno != ENOTDIR) {
            fail(DefaultsFailure::Kind::unreadable, systemReason(errno));
        }
        return;
    }
    if (S_ISLNK(link.st_mode)) {
        // A link to a regular file is read and written through, as a dotfile manager expects.
        const QString resolved = QFileInfo(target_).canonicalFilePath();
        struct stat pointed {};
        if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &pointed) != 0 ||
            !S_ISREG(pointed.st_mode)) {
            fail(DefaultsFailure::Kind::unreadable, "a link to something other than a file");
            return;
        }
        target_ = resolved;
    } else if (!S_ISREG(link.st_mode)) {
        // A folder, a pipe or a device: opening a pipe alone would wait for a writer forever.
        fail(DefaultsFailure::Kind::unreadable, "not a regular file");
        return;
    }

    // Non-blocking, and checked again once open, in case the name changed hands meanwhile.
    const int fd =
        ::open(QFile::encodeName(target_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(DefaultsFailure::Kind::unreadable, systemReason(errno));
        return;
    }
    QFile file;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(DefaultsFailure::Kind::unreadable, "not a regular file");
        return;
    }
    if (opened.st_size > maximumFileSize) {
        ::close(fd);
        fail(DefaultsFailure::Kind::tooLarge);
        return;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(DefaultsFailure::Kind::unreadable, file.errorString().toStdString());
        return;
    }
    const QByteArray bytes = file.read(maximumFileSize + 1);
    if (file.error() != QFileDevice::NoError) {
        fail(DefaultsFailure::Kind::unreadable, file.errorString().toStdString());
        return;
    }
    file.close();
    if (bytes.size() > maximumFileSize) {
        fail(DefaultsFailure::Kind::tooLarge);
        return;
    }

    // Every key is read here, from exactly these bytes and with no file name, so the verdict
    // is reached now and nothing later rereads a changed file or another file's keys.
    IniContents read = readIni(bytes);
    source_ = std::move(read.text);
    values_ = std::move(read.values);
    saved_ = values_;
    if (!read.clean || !isPlainText(bytes)) {
        readOnly_ = true;
        openFailure_ = DefaultsFailure{DefaultsFailure::Kind::damaged,
                                       path_,
                                       keepAside(QString::fromStdString(path_), bytes, keptCopies),
                                       {}};
        return;
    }
    // Owner's write bit, not access(): the owner (root included) cannot mean to have a
    // read-only file replaced.
    if ((opened.st_mode & S_IWUSR) == 0 ||
        ::access(QFile::encodeName(target_).constData(), W_OK) != 0) {
        fail(DefaultsFailure::Kind::readOnly);
    }
}

std::string SettingsDefaultsStore::pathForName(const std::string& name) {
    auto base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base)
        .filePath(QString::fromStdString(name) + QStringLiteral(".conf"))
        .toStdString();
}

std::optional<DefaultsValue> SettingsDefaultsStore::value(const std::string& key) const {
    auto it = values_.find(settingsKey(key));
    if (it == values_.end()) {
        return std::nullopt;
    }
    return decodeValue(it->second, source_);
}

void SettingsDefaultsStore::set(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(mutex_);
        IniEntry entry;
        entry.text = encodeValue(value);
        values_.insert_or_assign(settingsKey(key), std::move(entry));
        ++version_;
    }
    changed();
}

void SettingsDefaultsStore::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(settingsKey(key)) == 0) {
            return;
        }
        ++version_;
    }
    changed();
}

bool SettingsDefaultsStore::contains(const std::string& key) const {
    return values_.contains(settingsKey(key));
}

std::vector<std::string> SettingsDefaultsStore::keys() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [key, _] : values_) {
        out.push_back(storeKey(key));
    }
    return out;
}

std::optional<DefaultsFailure> SettingsDefaultsStore::failureDetail() const {
    if (openFailure_) {
        return openFailure_;
    }
    std::lock_guard lock(mutex_);
    return writeFailure_;
}

void SettingsDefaultsStore::changed() {
    if (readOnly_) {
        return;
    }
    // Started with the first change: a run that changes nothing keeps no thread for it.
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { writeLoop(); });
    }
    wake_.notify_all();
}

void SettingsDefaultsStore::flush() {
    if (readOnly_ || !writer_.joinable()) {
        return;
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = version_;
    urgent_ = true;
    wake_.notify_all();
    written_.wait(lock, [&] { return attempted_ >= wanted; });
}

void SettingsDefaultsStore::writeLoop() {
    // Changes made within this span of the first one go out in the same write.
    constexpr auto gather = std::chrono::milliseconds(20);
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto owed = [&] { return stopping_ || version_ != attempted_; };
        // While writes fail, the same state is tried again now and then: the disk may have
        // room again though nothing changes.
        bool retry = false;
        if (writeFailure_ && !stopping_) {
            retry = !wake_.wait_for(lock, retryInterval_, owed);
        } else {
            wake_.wait(lock, owed);
        }
        if (version_ == attempted_ && !retry) {
            break;  // Stopping, and nothing is owed.
        }
        if (!urgent_ && !stopping_ && !retry) {
            wake_.wait_for(lock, gather, [&] { return urgent_ || stopping_; });
        }
        urgent_ = false;
        const std::uint64_t version = version_;
        const Values snapshot = values_;
        lock.unlock();
        auto error = writeWhole(target_, snapshot, source_);
        lock.lock();
        const bool wasFailing = writeFailure_.has_value();
        bool news = false;
        if (error) {
            news = !wasFailing || writeFailure_->reason != *error;
            writeFailure_ = DefaultsFailure{DefaultsFailure::Kind::writeFailed, path_, {}, *error};
            if (!wasFailing) {
                qWarning("Spendlark: %s", writeFailure_->text().c_str());
            }
        } else {
            saved_ = snapshot;
            savedVersion_ = version;
            news = wasFailing;
            writeFailure_.reset();
            if (wasFailing) {
                qWarning("Spendlark: the settings file %s was written again; changes are saved.",
                         path_.c_str());
            }
        }
        if (news) {
            lock.unlock();
            notifyFailureObserver();
            lock.lock();
        }
        // Counted as done only now, so a flush() returns after the observer has heard.
        attempted_ = version;
        written_.notify_all();
    }
}

bool SettingsDefaultsStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return version_ != savedVersion_;
}

std::optional<DefaultsValue> SettingsDefaultsStore::savedValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(settingsKey(key));
    if (it == saved_.end()) {
        return std::nullopt;
    }
    return decodeValue(it->second, source_);
}

void SettingsDefaultsStore::setFailureObserver(std::function<void()> observer) {
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(observer);
}

void SettingsDefaultsStore::notifyFailureObserver() {
    std::lock_guard lock(observerMutex_);
    if (observer_) {
        observer_();
    }
}

void SettingsDefaultsStore::removeLeftovers() const {
    // Only files this program provably made go: in its own folder, under the names its writer
    // gives them. Nothing beside the settings file is touched, whatever its name: a user's
    // "….conf.bak001" and an older version's leftover look alike.
    const QFileInfo target(target_);
    const QDir writes(target.absoluteDir().filePath(QLatin1Char('.') + target.fileName() +
                                                    QStringLiteral(".tmp")));
    const QFileInfo writesInfo(writes.absolutePath());
    if (!writesInfo.isDir() || writesInfo.isSymLink() || writesInfo.ownerId() != ::geteuid()) {
        return;
    }
    for (const QFileInfo& entry : writes.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const auto match = writerName().match(entry.fileName());
        if (match.hasMatch() && !entry.isSymLink() && entry.ownerId() == ::geteuid() &&
            !writerAlive(match.captured(1).toLongLong())) {
            QFile::remove(entry.absoluteFilePath());
        }
    }
}

}  // namespace spendlark
