#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/model/BillingSnapshot.h"

namespace spendlark {

// The last snapshot of every account, one JSON file per account in one directory.
// Files are replaced atomically and durably, so a crash or power loss leaves the old or
// the new snapshot, never a torn one. File errors are std::system_error (or
// std::filesystem::filesystem_error); a damaged file fails with json::DecodeError.
class SnapshotCache {
public:
    // Far more than the snapshot of any account (a charge takes a few hundred bytes).
    static constexpr std::size_t maxFileBytes = std::size_t{256} << 20;

    // Keeps the path; touches nothing on disk. The directory need not exist yet.
    explicit SnapshotCache(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }

    // Creates the directory (owner-only) when missing and replaces the account's file.
    void save(const BillingSnapshot& snapshot) const;
    // None when the account has no file, or when its file holds another account's snapshot.
    // Reads only a regular file of at most maxFileBytes; a symbolic link (ELOOP), anything
    // else at the path (EINVAL) or a larger file (EFBIG) fails with std::system_error.
    std::optional<BillingSnapshot> load(const std::string& accountID) const;
    // Removes the account's file; a missing file is no error.
    void remove(const std::string& accountID) const;

    // The account's file: Base64 of the id with "/" as "_" and "+" as "-", then ".json".
    std::filesystem::path fileURL(const std::string& accountID) const;

private:
    std::filesystem::path directory_;
};

}  // namespace spendlark
