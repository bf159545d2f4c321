#include "core/store/SnapshotCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/Base64.h"
#include "core/model/Json.h"

namespace spendlark {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWithErrno(const char* operation) {
    throw std::system_error(errno, std::generic_category(), operation);
}

// Padded; "/" and "+" are swapped for file-name-safe characters.
std::string fileNameFor(std::string_view accountID) {
    return base64(accountID, Base64Alphabet::fileSafe) + ".json";
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, so that a failing close (delayed write errors) is reported.
    void close() {
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            failWithErrno("close");
        }
    }

private:
    int fd_;
};

fs::path withoutTrailingSeparator(const fs::path& path) {
    fs::path p = path.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) {
        p = p.parent_path();
    }
    return p;
}

fs::path parentOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename, creation or removal inside the directory survive a power loss.
void syncDirectory(const fs::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        failWithErrno("open directory");
    }
    if (::fsync(fd.get()) != 0) {
        failWithErrno("fsync directory");
    }
    fd.close();
}

bool isDirectory(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) {
        failWithErrno("stat");
    }
    return false;
}

// Billing figures are private: every folder made here is for the owner only.
void createDirectories(const fs::path& directory) {
    std::vector<fs::path> missing;
    for (fs::path p = withoutTrailingSeparator(directory); !p.empty();) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                throw std::system_error(ENOTDIR, std::generic_category(), "create directory");
            }
            break;
        }
        if (errno != ENOENT) {
            failWithErrno("stat");
        }
        missing.push_back(p);
        fs::path parent = p.parent_path();
        if (parent == p) {
            break;
        }
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            // Someone else made it meanwhile: fine, as long as it is a folder.
            if (errno != EEXIST || !isDirectory(*it)) {
                failWithErrno("mkdir");
            }
            continue;
        }
        syncDirectory(parentOf(*it));
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The whole of a regular file of at most `limit` bytes.
std::string readRegularFile(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failWithErrno("fstat");
    }
    // A device or a FIFO would be read for ever, or block.
    if (!S_ISREG(st.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "not a regular file");
    }
    const auto tooLarge = [] {
        throw std::system_error(std::make_error_code(std::errc::file_too_large), "read");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        tooLarge();
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("read");
        }
        if (n == 0) {
            return out;
        }
        // The file may still grow while it is read.
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            tooLarge();
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Temporary files of one account's saves: "." + file name + "." + six mkostemp characters.
bool isTemporaryOf(std::string_view name, std::string_view fileName) {
    return name.size() == fileName.size() + 8 && name.front() == '.' &&
           name.substr(1, fileName.size()) == fileName && name[fileName.size() + 1] == '.';
}

// A writer killed between creating its temporary file and the rename leaves that file
// behind, holding billing figures. Best effort: a folder that cannot be listed is left alone.
void removeTemporaries(const fs::path& directory, const std::string& fileName,
                       std::optional<std::chrono::seconds> olderThan) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) {
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!isTemporaryOf(name, fileName)) {
            continue;
        }
        if (olderThan) {
            // A fresh one may belong to a save that is still running.
            const auto modified = entry.last_write_time(error);
            if (error || now - modified < *olderThan) {
                continue;
            }
        }
        ::unlink(entry.path().c_str());
    }
}

constexpr std::chrono::seconds kAbandonedAfter{600};

}  // namespace

SnapshotCache::SnapshotCache(fs::path directory) : directory_(std::move(directory)) {}

fs::path SnapshotCache::fileURL(const std::string& accountID) const {
    return directory_ / fileNameFor(accountID);
}

void SnapshotCache::save(const BillingSnapshot& snapshot) const {
    createDirectories(directory_);
    const std::string bytes = json::encode(snapshot);
    const fs::path target = fileURL(snapshot.accountID());

    // Same directory, so the rename below cannot cross file systems. The leading dot keeps
    // the temporary name apart from every account file name. mkostemp opens with
    // O_CREAT | O_EXCL and mode 0600.
    // Appended piece by piece: "." + std::string trips a false -Wrestrict in optimised builds.
    std::string temporaryName = ".";
    temporaryName += target.filename().string();
    temporaryName += ".XXXXXX";
    std::string temporary = (directory_ / temporaryName).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        failWithErrno("create temporary file");
    }
    try {
        writeAll(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) {
            failWithErrno("fsync");
        }
        fd.close();
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            failWithErrno("rename");
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncDirectory(parentOf(target));
    removeTemporaries(directory_, target.filename().string(), kAbandonedAfter);
}

std::optional<BillingSnapshot> SnapshotCache::load(const std::string& accountID) const {
    // No link is followed, and a FIFO does not block the open (it is refused below).
    FileDescriptor fd(
        ::open(fileURL(accountID).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        failWithErrno("open");
    }
    const std::string bytes = readRegularFile(fd.get(), maxFileBytes);
    BillingSnapshot snapshot = json::decode<BillingSnapshot>(std::string_view(bytes));
    // A file copied or renamed by hand must not show one account's figures as another's.
    if (snapshot.accountID() != accountID) {
        return std::nullopt;
    }
    return snapshot;
}

void SnapshotCache::remove(const std::string& accountID) const {
    const fs::path file = fileURL(accountID);
    // Nothing of a removed account may stay behind, not even an abandoned save.
    removeTemporaries(directory_, file.filename().string(), std::nullopt);
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        failWithErrno("unlink");
    }
    syncDirectory(parentOf(file));
}

}  // namespace spendlark
