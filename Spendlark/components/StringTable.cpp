#include "Spendlark/components/StringTable.h"

#include <array>
#include <utility>

#include "Spendlark/base/Localization.h"

namespace spendlark {

namespace {

// Keys whose Chinese form differs from the key; every other key reads the same in both.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> chineseForms{{
    {"for Cloudflare®", "适用于 Cloudflare®"},
    {"Spendlark for Cloudflare®", "Spendlark · 适用于 Cloudflare®"},
    {"v%1", "版本 %1"},
    {"segment", "分段"},
    {"·", "·"},
    {"GitHub profile", "GitHub 主页"},
}};

}  // namespace

QString tableString(std::string_view key) {
    for (const auto& [english, chinese] : chineseForms) {
        if (english == key) {
            return localizedText(english, chinese);
        }
    }
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace spendlark
