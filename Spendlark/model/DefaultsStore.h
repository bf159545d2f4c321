#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>

#include "Spendlark/model/IniReader.h"

namespace spendlark {

// Raw bytes (a JSON document), kept apart from text so each value reads back with its kind.
struct DefaultsData {
    std::string bytes;
    friend bool operator==(const DefaultsData&, const DefaultsData&) = default;
};

using DefaultsValue = std::variant<DefaultsData, std::string, bool, std::vector<std::string>>;

// Why a settings file is not (or no longer) saved.
struct DefaultsFailure {
    enum class Kind {
        // Not read at all: not a regular file, no permission to read it.
        unreadable,
        // Read, but with lines that could not be parsed; its exact bytes were copied aside.
        damaged,
        // Over the size a settings file is allowed; not read.
        tooLarge,
        // Read whole, but the user cannot write it.
        readOnly,
        // A write failed; changes stay in memory, and the next change and a timer try again.
        writeFailed,
    };
    Kind kind = Kind::unreadable;
    std::string path;
    // Where a copy of the damaged file's exact bytes was kept; empty when none was made.
    std::string keptAside;
    // What went wrong, in a few words from the system, when it said.
    std::string reason;

    // Whether the file could not be read whole at open (as opposed to saved).
    bool unread() const {
        return kind == Kind::unreadable || kind == Kind::damaged || kind == Kind::tooLarge;
    }
    // One English sentence or two, for standard error.
    std::string text() const;
    friend bool operator==(const DefaultsFailure&, const DefaultsFailure&) = default;
};

// The user-defaults store: a key-value store with four value kinds, presence tests, removal
// and enumeration of every key.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;
    virtual std::vector<std::string> keys() const = 0;
    // Why the file could not be read whole at open or the last write failed, if either.
    virtual std::optional<DefaultsFailure> failureDetail() const { return std::nullopt; }
    std::optional<std::string> failure() const;
    // Blocks until every change made so far is on disk (or has failed to get there).
    virtual void flush() {}
    // Whether changes made this run are not on disk (a failed write, or a file left alone).
    virtual bool hasUnsavedChanges() const { return false; }
    // The value as the file on disk holds it: as read at open or last written whole.
    virtual std::optional<DefaultsValue> savedValue(const std::string& key) const {
        return value(key);
    }
    // Called, from any thread, whenever failureDetail() may have changed (a write failed or
    // succeeded again); nullptr stops the calls, and once set returns none are under way.
    virtual void setFailureObserver(std::function<void()> observer) { (void)observer; }

    virtual bool contains(const std::string& key) const { return value(key).has_value(); }
    // Each typed read gives none when the key is absent or holds another kind.
    std::optional<std::string> data(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::vector<std::string>> textList(const std::string& key) const;
    void setData(const std::string& key, std::string bytes) {
        set(key, DefaultsData{std::move(bytes)});
    }
    void setText(const std::string& key, std::string text) { set(key, std::move(text)); }
    void setBool(const std::string& key, bool flag) { set(key, flag); }
    void setTextList(const std::string& key, std::vector<std::string> list) {
        set(key, std::move(list));
    }
    // Removes every key that begins with prefix.
    void removeKeysWithPrefix(const std::string& prefix);
};

// In memory; for tests.
class MemoryDefaultsStore final : public DefaultsStore {
public:
    std::optional<DefaultsValue> value(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;

private:
    std::map<std::string, DefaultsValue> values_;
};

// A settings file in INI form. Values carry their kind in the text ("bool:true", "text:…",
// "data:<base64>", "list:<JSON array>") because INI would read a boolean, a number or an
// empty list back as a string or as nothing. A value in no such form reads as raw data.
// Only plain strings are decoded: a line in another form (a list, an "@" form that another
// program may have left) is never decoded, and is written back as it stands, byte for byte,
// as is every line that no change of this run replaced.
//
// The file is read whole once, when the store opens, and everything is then kept in memory.
// A file that is not a regular file (or a link to one), is over 16 MiB, cannot be read, or has
// a line the INI reader cannot parse is never written over: changes are kept in memory for the
// run and failureDetail() says why; a damaged file's exact bytes are first copied to a sibling
// "<file>.unreadable". A file the user cannot write is left alone the same way.
//
// The file is parsed from memory, so a full or unusable temporary folder does not matter.
// Of damaged files the newest keptCopies different copies are kept.
//
// Writes go to a thread of the store's own, never the caller's: changes that come close
// together become one write of the whole state, replaced atomically and owner-only; writes
// happen in the order of the changes, and destruction (or flush()) waits for the last one.
// A write is prepared in a folder beside the file that only the owner can enter
// (".<file name>.tmp"); what an interrupted write left there, under the names the writer
// gives, is removed at open. Nothing beside the file is. A state that would be written larger
// than maximumFileSize, which the next start would refuse, is not written: that write fails.
// A failed write is tried again at the next change and every retryInterval until one succeeds.
class SettingsDefaultsStore final : public DefaultsStore {
public:
    // Larger settings files are refused unread, and never written.
    static constexpr std::int64_t maximumFileSize = 16 * 1024 * 1024;
    static constexpr int keptCopies = 3;

    explicit SettingsDefaultsStore(
        const std::string& filePath,
        std::chrono::milliseconds retryInterval = std::chrono::seconds(30));
    ~SettingsDefaultsStore() override;
    SettingsDefaultsStore(const SettingsDefaultsStore&) = delete;
    SettingsDefaultsStore& operator=(const SettingsDefaultsStore&) = delete;

    // $XDG_CONFIG_HOME/<name>.conf (default ~/.config), for a store named by the application id.
    static std::string pathForName(const std::string& name);

    std::optional<DefaultsValue> value(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    // Without decoding the value, which may be large.
    bool contains(const std::string& key) const override;
    std::optional<DefaultsFailure> failureDetail() const override;
    void flush() override;
    bool hasUnsavedChanges() const override;
    std::optional<DefaultsValue> savedValue(const std::string& key) const override;
    void setFailureObserver(std::function<void()> observer) override;

    const std::string& filePath() const { return path_; }

private:
    using Values = std::map<QString, IniEntry>;

    void open();
    void removeLeftovers() const;
    void changed();
    void writeLoop();
    void notifyFailureObserver();

    std::string path_;
    // Where writes go: the file, or the regular file its link points to.
    QString target_;
    // The file's bytes as read at open; lines kept as they stand are written from them.
    QByteArray source_;
    // Keys as the INI file names them; written on the calling thread under mutex_ only.
    Values values_;
    // What the file holds: as read at open, then as last written.
    Values saved_;
    std::chrono::milliseconds retryInterval_;
    bool readOnly_ = false;
    std::optional<DefaultsFailure> openFailure_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::uint64_t version_ = 0;
    std::uint64_t attempted_ = 0;
    std::uint64_t savedVersion_ = 0;
    bool urgent_ = false;
    bool stopping_ = false;
    std::optional<DefaultsFailure> writeFailure_;
    std::mutex observerMutex_;
    std::function<void()> observer_;
    std::thread writer_;
};

}  // namespace spendlark
