#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QSize>

#include "Spendlark/views/Pages.h"

class QPalette;

namespace spendlark {

class AppModel;

// A failed export; what() is the text the launch handler prints after "Preview export failed: ".
struct PreviewExportError : std::runtime_error {
    enum class Code {
        directory,      // the output folder could not be made
        invalidOption,  // a required option is missing, last, or outside its list
        renderFailed,   // no image, or no PNG encoding of it
        writeFailed,    // the file could not be written
    };
    PreviewExportError(Code code, const std::string& text) : std::runtime_error(text), code(code) {}
    Code code;
};

// The value after the first whole-argument occurrence of option, when it is one of allowed;
// throws PreviewExportError::Code::invalidOption otherwise. There is no default.
std::string requiredOptionValue(const std::vector<std::string>& arguments,
                                const std::string& option,
                                std::initializer_list<std::string_view> allowed);

// The page named after the first "--preview-page"; none when missing, last or no page's name.
std::optional<AppPage> previewPageOption(const std::vector<std::string>& arguments);

// What the command line asks of one export, read before anything is seeded or drawn.
struct PreviewRequest {
    std::string language;    // "en" or "zh"
    std::string appearance;  // "light" or "dark"
    std::string view;        // "panel", "settings" or "privacy"
    bool longNames = false;
    bool productFallback = false;
    bool minimum = false;
    std::string baseName;  // "panel", "privacy", a page's raw value, or "settings"
    QSize canvas;

    // base, "-long", "-fallback", "-minimum", "-" language, "-" appearance, ".png".
    std::string fileName() const;
    // The main window's frame in the image.
    QSize settingsFrame() const;
};
PreviewRequest readPreviewRequest(const std::vector<std::string>& arguments, bool isDesignPreview);

// The explicit palettes of the export's two appearances (Fusion colours, independent of the
// desktop's theme).
QPalette previewPalette(bool dark);
// Fusion style, the appearance's palette and the project's fonts for the whole application.
void applyPreviewAppearance(bool dark);

// The design-preview build draws its export without a display: true when an export will run
// and the user chose no platform (environment or "-platform").
bool exportSelectsOffscreenPlatform(const std::vector<std::string>& arguments,
                                    bool isDesignPreviewBuild, bool platformInEnvironment);
// Called by the entry before QApplication exists.
void selectExportPlatform(const std::vector<std::string>& arguments);

// Writes bytes as directory/name without following a link. Refuses a folder that is a link,
// that another user owns or that others can write by its mode or its access list (a sticky
// folder such as /tmp, the user's own or root's, only while the file is absent or the user's
// own), and an existing file that is a link; the bytes go into a
// new temporary file in the folder, which is then renamed over the name. Throws
// PreviewExportError::Code::writeFailed.
void writePreviewFile(const std::filesystem::path& directory, const std::string& name,
                      const QByteArray& bytes);

// Writes the design-preview PNG that the command line asks for into directory. Throws
// PreviewExportError (or another std::exception) whose what() describes the failure.
void exportPreviews(const std::filesystem::path& directory, AppModel& model);
void exportPreviews(const std::filesystem::path& directory, AppModel& model,
                    const std::vector<std::string>& arguments);

}  // namespace spendlark
