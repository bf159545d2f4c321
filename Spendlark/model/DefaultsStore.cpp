#include "Spendlark/model/DefaultsStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <QtGlobal>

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

// A value in none of the typed forms (edited by hand, damaged) still counts as present: it
// reads back as raw data, which no typed reader accepts and no JSON decoder mistakes for a
// valid record, so "present but unreadable" never turns into "absent".
DefaultsValue rawValue(const QVariant& stored) {
    QString text;
    if (stored.typeId() == QMetaType::QStringList) {
        text = stored.toStringList().join(QStringLiteral(", "));
    } else {
        text = stored.toString();
    }
    return DefaultsData{text.toStdString()};
}

DefaultsValue decodeValue(const QVariant& variant) {
    if (variant.typeId() != QMetaType::QString) {
        return rawValue(variant);
    }
    const QString stored = variant.toString();
    if (stored.startsWith(QLatin1String("text:"))) {
        return DefaultsValue(stored.mid(5).toStdString());
    }
    if (stored == QLatin1String("bool:true")) {
        return DefaultsValue(true);
    }
    if (stored == QLatin1String("bool:false")) {
        return DefaultsValue(false);
    }
    if (stored.startsWith(QLatin1String("data:"))) {
        auto decoded = QByteArray::fromBase64Encoding(stored.mid(5).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return rawValue(variant);
        }
        return DefaultsValue(DefaultsData{decoded.decoded.toStdString()});
    }
    if (stored.startsWith(QLatin1String("list:"))) {
        QJsonParseError error{};
        auto doc = QJsonDocument::fromJson(stored.mid(5).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) {
            return rawValue(variant);
        }
        std::vector<std::string> list;
        for (const auto& item : doc.array()) {
            if (!item.isString()) {
                return rawValue(variant);
            }
            list.push_back(item.toString().toStdString());
        }
        return DefaultsValue(std::move(list));
    }
    return rawValue(variant);
}

// QSettings treats "/" in a key as a group separator and "\\" specially; account ids and
// currency codes never hold either, but the key must round-trip whatever it holds.
QString settingsKey(const std::string& key) {
    return QString::fromLatin1(QByteArray::fromStdString(key).toPercentEncoding("._-:"));
}

std::string storeKey(const QString& key) {
    return QByteArray::fromPercentEncoding(key.toLatin1()).toStdString();
}

}  // namespace

SettingsDefaultsStore::SettingsDefaultsStore(const std::string& filePath)
    : path_(filePath),
      settings_(
          std::make_unique<QSettings>(QString::fromStdString(filePath), QSettings::IniFormat)) {
    settings_->setFallbacksEnabled(false);
    // A file that exists but could not be read whole must not be rewritten from the part
    // that was read: QSettings would replace it with only what it understood. Changes then
    // stay in memory for this run.
    const QFileInfo info(QString::fromStdString(filePath));
    const bool unreadable = info.exists() && (!info.isFile() || !info.isReadable());
    if (unreadable || settings_->status() == QSettings::AccessError) {
        readOnly_ = true;
        failure_ = "The settings file " + filePath + " could not be read; changes are not saved.";
    } else if (settings_->status() == QSettings::FormatError) {
        readOnly_ = true;
        failure_ = "The settings file " + filePath + " is damaged; changes are not saved.";
    }
}

SettingsDefaultsStore::~SettingsDefaultsStore() = default;

std::string SettingsDefaultsStore::pathForName(const std::string& name) {
    auto base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base)
        .filePath(QString::fromStdString(name) + QStringLiteral(".conf"))
        .toStdString();
}

std::optional<DefaultsValue> SettingsDefaultsStore::value(const std::string& key) const {
    if (auto it = overlay_.find(key); it != overlay_.end()) {
        return it->second;
    }
    auto stored = settings_->value(settingsKey(key));
    if (!stored.isValid()) {
        return std::nullopt;
    }
    return decodeValue(stored);
}

void SettingsDefaultsStore::set(const std::string& key, DefaultsValue value) {
    if (readOnly_) {
        overlay_[key] = std::move(value);
        return;
    }
    settings_->setValue(settingsKey(key), encodeValue(value));
    sync();
}

void SettingsDefaultsStore::remove(const std::string& key) {
    if (readOnly_) {
        overlay_[key] = std::nullopt;
        return;
    }
    settings_->remove(settingsKey(key));
    sync();
}

std::vector<std::string> SettingsDefaultsStore::keys() const {
    std::vector<std::string> out;
    for (const auto& key : settings_->allKeys()) {
        auto name = storeKey(key);
        if (!overlay_.contains(name)) {
            out.push_back(std::move(name));
        }
    }
    for (const auto& [key, value] : overlay_) {
        if (value) {
            out.push_back(key);
        }
    }
    return out;
}

std::optional<std::string> SettingsDefaultsStore::failure() const {
    return failure_;
}

void SettingsDefaultsStore::sync() {
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        if (!failure_) {
            failure_ = "The settings file " + path_ + " could not be written.";
            qWarning("Spendlark: %s", failure_->c_str());
        }
        return;
    }
    // Account names and ids are the user's business alone.
    QFile::setPermissions(QString::fromStdString(path_),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace spendlark
