#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace spendlark {

// The fixed texts of a view that keeps typed input: each is set through a function that picks
// its language, so a language change sets them again without building the view anew.
class LocalizedTexts {
public:
    // Applies the text now and again at every `applyAll`.
    void add(std::function<void()> apply) {
        apply();
        appliers_.push_back(std::move(apply));
    }
    void applyAll() const {
        for (const auto& apply : appliers_) {
            apply();
        }
    }

private:
    std::vector<std::function<void()>> appliers_;
};

}  // namespace spendlark
