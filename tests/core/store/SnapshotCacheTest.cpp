/*
 * Checks the on-disk snapshot cache, which keeps one JSON file per account in a directory. Each
 * test works under its own temporary root and compares snapshots by their encoded JSON. Beyond the
 * save, load and remove cycle, the tests cover file names and permissions, damaged or unsuitable
 * files, and saves that are cut off. Those last tests fork a child process to do the writing, so
 * that it can be killed, limited or run alongside a reader while the parent inspects the
 * directory.
 */
#include "core/store/SnapshotCache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/model/Json.h"

namespace spendlark {
namespace {

namespace fs = std::filesystem;

// A snapshot whose JSON grows with usageRows, so a write can be cut off part way.
BillingSnapshot makeSnapshot(const std::string& accountID, const std::string& amount,
                             int usageRows = 1) {
    // The cycle lasts 2,592,000 seconds, which is 30 days.
    const Cycle cycle{Instant{760'000'000}, Instant{762'592'000}};
    std::vector<UsageCharge> usage;
    for (int i = 0; i < usageRows; ++i) {
        // The amount goes into every row and into the totals, so snapshots made with different
        // amounts encode differently and a test can tell which save it is reading.
        usage.push_back(UsageCharge{"usage-" + std::to_string(i), "USD", Decimal::parse(amount),
                                    cycle, "Workers Requests"});
    }
    return BillingSnapshot(
        accountID, {cycle},
        {CurrencyTotals{"USD", Decimal::parse("5"), Decimal::parse(amount), Decimal::parse("40.10"),
                        true}},
        Instant{761'000'000.25}, true,
        {FixedSubscription{"sub-1", "USD", Decimal::parse("5.00"), cycle, "Workers Paid"}},
        std::move(usage), {"zones unavailable: HTTP 500"}, Instant{760'900'000}, true, cycle,
        std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::string textOf(const std::optional<BillingSnapshot>& snapshot) {
    // The placeholder is not JSON, so a missing snapshot can never compare equal to an encoded
    // one, and a failed check prints something readable.
    return snapshot ? json::encode(*snapshot) : std::string("<none>");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
}

class SnapshotCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "snapshot-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Only the root exists at this point. Tests that write into the directory before any save
        // must create it themselves.
        directory_ = root_ / "support" / "Spendlark" / "cache";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path directory_;
};

const std::string kAccount = "0123456789abcdef0123456789abcdef";

TEST_F(SnapshotCacheTest, FileNamesAreBase64WithSlashAndPlusReplaced) {
    struct Case {
        std::string id;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"???", "Pz8_.json"},
        {"~~~", "fn5-.json"},
        {"\xef\xbf\xbf", "77-_.json"},
        {"a", "YQ==.json"},
        {"\xc3\xa9", "w6k=.json"},
        {kAccount, "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=.json"},
        {"../../etc/passwd", "Li4vLi4vZXRjL3Bhc3N3ZA==.json"},
    };
    SnapshotCache cache(directory_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(cache.fileURL(c.id), directory_ / c.name);
        cache.save(makeSnapshot(c.id, "1.50"));
        EXPECT_TRUE(fs::is_regular_file(directory_ / c.name));
        EXPECT_EQ(textOf(cache.load(c.id)), json::encode(makeSnapshot(c.id, "1.50")));
    }
    // Every account sits directly in the cache directory; nothing else is left there.
    EXPECT_EQ(namesIn(directory_).size(), cases.size());
}

TEST_F(SnapshotCacheTest, SaveCreatesMissingFoldersForTheOwnerOnly) {
    // A umask of 022 would let default modes come out as 0755 and 0644, so the owner-only modes
    // checked below have to be requested by the cache. The umask belongs to the whole process, so
    // it is put back after the save.
    const mode_t previous = ::umask(022);
    SnapshotCache cache(directory_);
    EXPECT_FALSE(fs::exists(root_ / "support")) << "the constructor touches nothing";
    const auto snapshot = makeSnapshot(kAccount, "12.34");
    cache.save(snapshot);
    ::umask(previous);

    EXPECT_EQ(modeOf(root_ / "support"), 0700u);
    EXPECT_EQ(modeOf(directory_), 0700u);
    EXPECT_EQ(modeOf(cache.fileURL(kAccount)), 0600u);
    EXPECT_EQ(readFile(cache.fileURL(kAccount)), json::encode(snapshot));
}

TEST_F(SnapshotCacheTest, LoadGivesTheSavedSnapshotAndNoneForOtherAccounts) {
    SnapshotCache cache(directory_);
    EXPECT_EQ(cache.load(kAccount), std::nullopt) << "directory missing";
    fs::create_directories(directory_);
    EXPECT_EQ(cache.load(kAccount), std::nullopt) << "directory present, file missing";

    cache.save(makeSnapshot(kAccount, "12.34"));
    EXPECT_EQ(textOf(cache.load(kAccount)), json::encode(makeSnapshot(kAccount, "12.34")));
    EXPECT_EQ(cache.load("fedcba9876543210fedcba9876543210"), std::nullopt);

    cache.save(makeSnapshot(kAccount, "99"));
    EXPECT_EQ(textOf(cache.load(kAccount)), json::encode(makeSnapshot(kAccount, "99")));
    // Listing the whole directory, hidden names included, also catches temporary files that load()
    // would not reveal.
    EXPECT_EQ(namesIn(directory_), std::set<std::string>{cache.fileURL(kAccount).filename()})
        << "a replaced file leaves no temporary file behind";
}

TEST_F(SnapshotCacheTest, FileOfAnotherAccountLoadsAsNoneAndStays) {
    SnapshotCache cache(directory_);
    cache.save(makeSnapshot("a", "1"));
    // The copy has the right name for b, but its content still says a. The account inside the file
    // decides, and a mismatch counts as no snapshot, not as an error.
    fs::copy_file(cache.fileURL("a"), cache.fileURL("b"));

    EXPECT_EQ(cache.load("b"), std::nullopt);
    EXPECT_TRUE(fs::exists(cache.fileURL("b")));
    EXPECT_EQ(textOf(cache.load("a")), json::encode(makeSnapshot("a", "1")));
}

TEST_F(SnapshotCacheTest, DamagedFilesFailWithTheDecodingError) {
    struct Case {
        std::string content;
        json::DecodeError::Kind kind;
    };
    // An empty object is valid JSON that lacks a required key, so it fails differently from text
    // that cannot be parsed. The row with 100,000 open brackets must end in an ordinary error too;
    // a parser that recursed without a limit could run out of stack.
    const std::vector<Case> cases = {
        {"{}", json::DecodeError::Kind::keyNotFound},
        {"{\"accountID\": \"a\", \"cycles\": [", json::DecodeError::Kind::dataCorrupted},
        {"", json::DecodeError::Kind::dataCorrupted},
        {"{\"accountID\": " + std::string(100'000, '['), json::DecodeError::Kind::dataCorrupted},
    };
    SnapshotCache cache(directory_);
    fs::create_directories(directory_);
    for (const auto& c : cases) {
        // Cuts the trace to 40 characters, since one of the contents is over 100,000 bytes long.
        SCOPED_TRACE(c.content.substr(0, 40));
        writeFile(cache.fileURL("a"), c.content);
        try {
            cache.load("a");
            ADD_FAILURE() << "expected a decoding error";
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

// Only a regular file of bounded size is read: a link to /dev/zero would be read until
// memory ran out, and a FIFO would block for ever.
TEST_F(SnapshotCacheTest, LoadReadsOnlyARegularFileOfBoundedSize) {
    SnapshotCache cache(directory_);
    cache.save(makeSnapshot("a", "1.25"));
    const fs::path file = cache.fileURL("a");
    const fs::path saved = root_ / "saved.json";
    // Moves the good file aside, so its name is free for each case and its content can be copied
    // or linked back.
    fs::rename(file, saved);

    struct Case {
        const char* name;
        std::function<void()> place;
        std::errc error;
    };
    // A link is refused even when it leads to a good file, so the link itself is judged and not
    // its target. The lambdas refer to the local paths, and the assertion inside one of them
    // leaves only that lambda, not the test.
    const std::vector<Case> cases = {
        {"link to a device", [&] { fs::create_symlink("/dev/zero", file); },
         std::errc::too_many_symbolic_link_levels},
        {"link to a good file", [&] { fs::create_symlink(saved, file); },
         std::errc::too_many_symbolic_link_levels},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::errc::invalid_argument},
        {"folder", [&] { fs::create_directory(file); }, std::errc::invalid_argument},
        {"too large",
         [&] {
             fs::copy_file(saved, file);
             // One byte over the limit is the smallest size that must be refused.
             fs::resize_file(file, SnapshotCache::maxFileBytes + 1);  // sparse, instant
         },
         std::errc::file_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        try {
            cache.load("a");
            ADD_FAILURE() << "expected a file error";
        } catch (const std::system_error& error) {
            // Two error_code values are equal only if their categories match as well, so the cache
            // must throw with the generic category; the same number in the system category would
            // fail here.
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
        }
        // Removes a link without touching its target, so the saved file survives for the later
        // cases and the final check.
        fs::remove(file);
    }
    fs::copy_file(saved, file);
    EXPECT_EQ(textOf(cache.load("a")), textOf(makeSnapshot("a", "1.25")));
}

TEST_F(SnapshotCacheTest, RemoveDeletesTheFileAndAcceptsMissingOnes) {
    SnapshotCache cache(directory_);
    EXPECT_NO_THROW(cache.remove(kAccount)) << "directory missing";

    cache.save(makeSnapshot(kAccount, "3"));
    cache.save(makeSnapshot("other", "4"));
    cache.remove(kAccount);
    EXPECT_EQ(cache.load(kAccount), std::nullopt);
    EXPECT_FALSE(fs::exists(cache.fileURL(kAccount)));
    EXPECT_NO_THROW(cache.remove(kAccount)) << "second removal";
    // Removing one account must leave the file of another intact.
    EXPECT_EQ(textOf(cache.load("other")), json::encode(makeSnapshot("other", "4")));
}

TEST_F(SnapshotCacheTest, SaveFailsWhenTheDirectoryIsAFile) {
    fs::create_directories(root_);
    writeFile(root_ / "blocked", "x");
    // A parent of the cache directory is a regular file, so the folder cannot be created and
    // save() must report that.
    SnapshotCache cache(root_ / "blocked" / "cache");
    EXPECT_THROW(cache.save(makeSnapshot("a", "1")), std::system_error);
}

// Runs body in a child process that may write at most limit bytes to any file; the child
// is killed by SIGXFSZ on the first write past it unless body ignores the signal.
int runWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // SIGXFSZ dumps core by default, so core files are turned off for the child that is meant
        // to die.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // Set after the fork, so the limit binds the child alone. The child then leaves through
        // _exit, which skips destructors and exit handlers; otherwise it could run the parent's
        // test cleanup a second time.
        const rlimit fileSize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // This is the raw wait status, not an exit code; callers must take it apart with WIFEXITED or
    // WIFSIGNALED first.
    return status;
}

TEST_F(SnapshotCacheTest, WriterKilledMidSaveLosesNothing) {
    struct Case {
        const char* name;
        bool hasOldFile;
    };
    for (const Case c : {Case{"replacing a file", true}, Case{"first save", false}}) {
        SCOPED_TRACE(c.name);
        // Clears the previous round, including the temporary file its killed writer left behind.
        fs::remove_all(directory_);
        SnapshotCache cache(directory_);
        if (c.hasOldFile) {
            cache.save(makeSnapshot(kAccount, "1.00"));
        } else {
            fs::create_directories(directory_);
        }

        // The service name alone is 16 characters in each of 500 rows, so the JSON is far longer
        // than the 1024 bytes allowed.
        const auto large = makeSnapshot(kAccount, "2.00", 500);
        // The default action is set explicitly, because a child inherits an ignored signal and
        // would then see a failed write instead of being killed.
        const int status = runWithFileSizeLimit(1024, [&] {
            ::signal(SIGXFSZ, SIG_DFL);
            cache.save(large);
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was meant to die mid-write";
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

        // The torn bytes exist, but only in the writer's temporary file.
        std::vector<std::uintmax_t> leftovers;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            if (entry.path() != cache.fileURL(kAccount)) {
                leftovers.push_back(entry.file_size());
            }
        }
        // Exactly one leftover of 1024 bytes shows that the writer got as far as the limit, and
        // did so outside the account's real file.
        EXPECT_EQ(leftovers, std::vector<std::uintmax_t>{1024});

        EXPECT_EQ(textOf(cache.load(kAccount)),
                  c.hasOldFile ? json::encode(makeSnapshot(kAccount, "1.00")) : "<none>");
        // The leftover must not get in the way of the next save, which runs here without a limit.
        cache.save(large);
        EXPECT_EQ(textOf(cache.load(kAccount)), json::encode(large));
    }
}

TEST_F(SnapshotCacheTest, FailedWriteThrowsKeepsTheOldFileAndCleansUp) {
    SnapshotCache cache(directory_);
    cache.save(makeSnapshot(kAccount, "1.00"));
    const int status = runWithFileSizeLimit(1024, [&] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
        try {
            cache.save(makeSnapshot(kAccount, "2.00", 500));
        } catch (const std::system_error& error) {
            // Comparing with an errc value matches by meaning, so this check accepts either error
            // category. The results 0, 1 and 2 travel to the parent as the exit code.
            return error.code() == std::errc::file_too_large ? 0 : 2;
        }
        return 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error thrown, 2: another error";
    EXPECT_EQ(textOf(cache.load(kAccount)), json::encode(makeSnapshot(kAccount, "1.00")));
    // A writer that survives its failed write must delete its temporary file, unlike the killed
    // one above, which has no chance to.
    EXPECT_EQ(namesIn(directory_), std::set<std::string>{cache.fileURL(kAccount).filename()});
}

TEST_F(SnapshotCacheTest, AbandonedTemporariesAreCleanedUp) {
    SnapshotCache cache(directory_);
    cache.save(makeSnapshot(kAccount, "1.00"));
    const std::string own = cache.fileURL(kAccount).filename();
    const std::string other = cache.fileURL("another-account").filename();
    auto leave = [&](const std::string& name, std::chrono::minutes age) {
        const fs::path path = directory_ / name;
        // The stream is a temporary that closes at the end of this statement. The time must be set
        // after that, as a later flush would make the file look new again.
        std::ofstream(path) << "{\"torn";
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    };
    // The names follow the pattern dot, file name, dot, six characters. The suffix of eleven
    // characters does not fit it, so that file stays through both the save and the removal,
    // despite its age.
    leave("." + own + ".fresh1", std::chrono::minutes(1));
    leave("." + own + ".stale1", std::chrono::minutes(60));
    leave("." + other + ".stale2", std::chrono::minutes(60));
    leave("." + own + ".toolongname", std::chrono::minutes(60));

    // A save clears its account's abandoned files, but not one that may belong to a
    // save still running, nor another account's.
    cache.save(makeSnapshot(kAccount, "2.00"));
    // Only stale1 is gone: it belongs to this account, fits the pattern and is an hour old, while
    // fresh1 is one minute old.
    EXPECT_EQ(namesIn(directory_),
              (std::set<std::string>{own, "." + own + ".fresh1", "." + other + ".stale2",
                                     "." + own + ".toolongname"}));

    // Removing the account leaves nothing of it behind, whatever the age.
    cache.remove(kAccount);
    // Removal ignores age, so fresh1 goes together with the account's own file.
    EXPECT_EQ(namesIn(directory_),
              (std::set<std::string>{"." + other + ".stale2", "." + own + ".toolongname"}));
}

TEST_F(SnapshotCacheTest, ReaderSeesTheOldOrTheNewSnapshotNeverAMix) {
    SnapshotCache cache(directory_);
    const auto small = makeSnapshot(kAccount, "1.00");
    const auto large = makeSnapshot(kAccount, "2.00", 300);
    // Saved before the fork so that the reader finds a file from its first attempt on.
    cache.save(small);

    const pid_t writer = ::fork();
    if (writer == 0) {
        for (int i = 0; i < 300; ++i) {
            // Even rounds write the large snapshot and odd ones the small, so round 299, the last,
            // leaves the small one for the final check.
            cache.save(i % 2 == 0 ? large : small);
        }
        ::_exit(0);
    }
    const std::set<std::string> expected = {json::encode(small), json::encode(large)};
    int reads = 0;
    int status = 0;
    // With WNOHANG the call returns 0 while the writer is still running, so reading goes on for as
    // long as saves can happen.
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        // A torn file would either fail to decode or give a text outside the expected pair, and a
        // gap during replacement would show up as the placeholder for no snapshot.
        ASSERT_EQ(expected.count(textOf(cache.load(kAccount))), 1u) << "after " << reads;
        ++reads;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(textOf(cache.load(kAccount)), json::encode(small));
}

}  // namespace
}  // namespace spendlark
