#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QSettings;

namespace spendlark {

// Raw bytes (a JSON document), kept apart from text so each value reads back with its kind.
struct DefaultsData {
    std::string bytes;
    friend bool operator==(const DefaultsData&, const DefaultsData&) = default;
};

using DefaultsValue = std::variant<DefaultsData, std::string, bool, std::vector<std::string>>;

// The user-defaults store: a key-value store with four value kinds, presence tests, removal
// and enumeration of every key.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;
    virtual std::vector<std::string> keys() const = 0;
    // Why the last read or write failed (unreadable, corrupt or unwritable file), if it did.
    virtual std::optional<std::string> failure() const { return std::nullopt; }

    bool contains(const std::string& key) const { return value(key).has_value(); }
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
// A file that exists but cannot be read, or is damaged, is never written: changes are kept in
// memory for the run and failure() says why.
class SettingsDefaultsStore final : public DefaultsStore {
public:
    explicit SettingsDefaultsStore(const std::string& filePath);
    ~SettingsDefaultsStore() override;

    // $XDG_CONFIG_HOME/<name>.conf (default ~/.config), for a store named by the application id.
    static std::string pathForName(const std::string& name);

    std::optional<DefaultsValue> value(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    std::optional<std::string> failure() const override;

    const std::string& filePath() const { return path_; }

private:
    void sync();

    std::string path_;
    std::unique_ptr<QSettings> settings_;
    std::optional<std::string> failure_;
    bool readOnly_ = false;
    // Changes of a read-only run; none marks a removed key.
    std::map<std::string, std::optional<DefaultsValue>> overlay_;
};

}  // namespace spendlark
