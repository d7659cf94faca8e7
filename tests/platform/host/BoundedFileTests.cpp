#include "platform/host/BoundedFile.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::Intruder;

TEST(BoundedFile, ReadsWholeFilesUpToTheLimitAndRefusesTheRest) {
    const harness::TempFolder folder("bounded-file");
    folder.write("ten.bin", std::string("0123456789"));
    folder.write("empty.bin", "");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "ten.bin", folder / "link");
    struct Case {
        const char* name;
        std::uintmax_t limit;
        std::optional<std::string> bytes;                        // none: refused
        std::errc error = std::errc::no_such_file_or_directory;  // when refused with this condition
        bool checkError = false;
    };
    const Case cases[] = {
        {"ten.bin", 10, "0123456789"},
        {"ten.bin", 9, std::nullopt, std::errc::file_too_large, true},
        {"empty.bin", 0, ""},
        {"link", 10, "0123456789"},
        {"missing", 10, std::nullopt, std::errc::no_such_file_or_directory, true},
        {"pipe", 10, std::nullopt},  // never opened, so never waited on
        {"folder", 10, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto error = caught<fs::filesystem_error>(
            [&] { EXPECT_EQ(platform::readBoundedFile(folder / c.name, c.limit), *c.bytes) << c.name; });
        EXPECT_EQ(error.has_value(), !c.bytes.has_value()) << c.name;
        if (error && c.checkError) {
            EXPECT_EQ(error->code(), std::make_error_code(c.error)) << c.name;
        }
    }
}

// The bytes of a file written with `permissions`, in a folder of its own so that names never meet.
fs::path writeWithPermissions(const harness::TempFolder& folder, const std::string& name, const std::string& bytes,
                              fs::perms permissions) {
    const fs::path path = folder.write(name, bytes);
    fs::permissions(path, permissions);
    return path;
}

mode_t permissionsOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 07777;
}

// Copies of regular files of sizes drawn about the copy's 1 MiB pieces and over 0 … 3 MiB, each with
// permissions drawn: the copy holds the source's bytes, with the source's permissions less the
// process's mask, and the count copied is the size.
TEST(BoundedFile, ACopyHoldsTheSourcesBytesAndPermissions) {
    const harness::TempFolder folder("bounded-copy");
    const std::uint32_t seed = testsupport::raceSeed("bounded copy sizes");
    std::mt19937 draw(seed);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (int round = 0; round < 12; ++round) {
        const std::size_t edge = std::size_t{1} << 20;
        const std::size_t size = round % 2 == 0 ? std::uniform_int_distribution<std::size_t>(0, 3 * edge)(draw)
                                                : std::uniform_int_distribution<std::size_t>(1, 2)(draw) * edge +
                                                      std::uniform_int_distribution<std::size_t>(0, 2)(draw) - 1;
        std::string bytes(size, '\0');
        for (char& byte : bytes) byte = static_cast<char>(draw());
        // Owner read always: the copy reads it (and root reads all).
        const auto permissions = static_cast<fs::perms>(0400 | (draw() & 0377));
        const fs::path from = writeWithPermissions(folder, "from" + std::to_string(round), bytes, permissions);
        const fs::path to = folder / ("to" + std::to_string(round));
        const bool refuse = round % 3 == 0;
        EXPECT_EQ(copyBoundedFile(from, to, size, refuse ? FinalLink::refuse : FinalLink::follow), size)
            << "seed " << seed << ", size " << size;
        EXPECT_TRUE(harness::TempFolder::read(to) == bytes) << "seed " << seed << ", size " << size;
        EXPECT_EQ(permissionsOf(to), static_cast<mode_t>(permissions) & ~mask) << "seed " << seed;
    }
}

// What is no regular file within the cap is refused before anything is made at the destination, a
// FIFO never waited on, and a copy never replaces what is at its destination.
TEST(BoundedFile, ACopyRefusesWhatIsNoRegularFileAndNeverReplacesItsDestination) {
    const harness::TempFolder folder("bounded-refusals");
    const std::string bytes = "0123456789";
    folder.write("ten.bin", bytes);
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "ten.bin", folder / "link");
    fs::create_symlink(folder / "pipe", folder / "link to pipe");
    fs::create_symlink("/dev/zero", folder / "link to device");
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = (folder / "socket").string();
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        const int endpoint = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(endpoint);
    }
    folder.write("taken", "kept");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    struct Case {
        const char* from;
        FinalLink link;
        std::uintmax_t cap;
        const char* to;
        std::errc error;  // std::errc() when copied
    };
    const Case cases[] = {
        {"ten.bin", FinalLink::refuse, 10, "copy", std::errc()},
        {"link", FinalLink::follow, 10, "copy", std::errc()},
        {"link", FinalLink::refuse, 10, "copy", std::errc::not_supported},
        {"ten.bin", FinalLink::follow, 9, "copy", std::errc::file_too_large},
        {"pipe", FinalLink::follow, 10, "copy", std::errc::not_supported},
        {"socket", FinalLink::follow, 10, "copy", std::errc::not_supported},
        {"link to pipe", FinalLink::follow, 10, "copy", std::errc::not_supported},
        {"link to pipe", FinalLink::refuse, 10, "copy", std::errc::not_supported},
        {"link to device", FinalLink::follow, 10, "copy", std::errc::not_supported},
        {"folder", FinalLink::follow, 10, "copy", std::errc::is_a_directory},
        {"missing", FinalLink::follow, 10, "copy", std::errc::no_such_file_or_directory},
        {"ten.bin", FinalLink::follow, 10, "taken", std::errc::file_exists},
        {"ten.bin", FinalLink::follow, 10, "dangling", std::errc::file_exists},
        {"ten.bin", FinalLink::follow, 10, "folder", std::errc::file_exists},
    };
    // All rows in one child: a copy that waits never returns.
    const auto outcome = testsupport::runInChild([&] {
        for (std::size_t row = 0; row < std::size(cases); ++row) {
            const Case& c = cases[row];
            std::uintmax_t count = 0;
            const auto error = caught<fs::filesystem_error>(
                [&] { count = copyBoundedFile(folder / c.from, folder / c.to, c.cap, c.link); });
            bool held = true;
            if (c.error == std::errc()) {
                held = !error && count == bytes.size() && harness::TempFolder::read(folder / c.to) == bytes;
                fs::remove(folder / c.to);
            } else if (!error || error->code() != std::make_error_code(c.error)) {
                held = false;
            } else if (std::string_view(c.to) == "copy") {  // nothing made
                held = !fs::exists(fs::symlink_status(folder / c.to));
            } else {  // nothing replaced
                held = harness::TempFolder::read(folder / "taken") == "kept" && fs::is_symlink(folder / "dangling") &&
                       fs::is_directory(folder / "folder");
            }
            if (!held) {
                std::fprintf(stderr, "%s to %s: %s\n", c.from, c.to, error ? error->what() : "copied");
                return 1;
            }
        }
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A file and, in turn, a FIFO, a socket, a link to a FIFO or a link to a device renamed over its
// name while it is copied: each round (counted once the swapper acted again) copies the file's
// bytes or refuses as no regular file, and none waits (in a child: a copy that waits never returns).
TEST(BoundedFile, ACopyOfAFileSwappedForSpecialFilesCopiesItOrRefusesAtOnce) {
    const harness::TempFolder folder("bounded-race");
    const std::string content = "weights";
    const std::uint32_t seed = testsupport::raceSeed("bounded copy swapped");
    const int rounds = testsupport::raceRounds(3000);
    const auto outcome = testsupport::runInChild([&] {
        testsupport::SwappingSpecialFile swapping(
            folder / "w.bin", content, {Intruder::fifo, Intruder::socket, Intruder::linkToFifo, Intruder::linkToDevice},
            seed);
        std::mt19937 draw(seed);
        int copied = 0, refused = 0;
        for (int round = 0; round < 100 * rounds && (round < rounds || copied == 0 || refused == 0); ++round) {
            swapping.awaitSwap();
            const fs::path to = folder / "copy";
            try {
                const auto link = draw() % 2 ? FinalLink::follow : FinalLink::refuse;
                if (copyBoundedFile(folder / "w.bin", to, content.size(), link) != content.size() ||
                    harness::TempFolder::read(to) != content)
                    return 1;
                ++copied;
            } catch (const fs::filesystem_error& error) {
                if (error.code() != std::errc::not_supported || fs::exists(fs::symlink_status(to))) {
                    std::fprintf(stderr, "round %d: %s\n", round, error.what());
                    return 2;
                }
                ++refused;
            }
            fs::remove(to);
        }
        return copied > 0 && refused > 0 ? 0 : 3;
    });
    EXPECT_TRUE(outcome.passed()) << "seed " << seed << ": " << outcome.describe();
}

// A folder of folders and regular files, drawn, is copied whole; a link, FIFO or socket anywhere in
// it is refused at once (the copy never leaves the folder nor waits), as is a destination that is
// there already.
TEST(BoundedFile, AFolderCopyHoldsItsFoldersAndFilesAndRefusesAnythingElse) {
    const harness::TempFolder folder("bounded-folder");
    const std::uint32_t seed = testsupport::raceSeed("bounded folder copy");
    std::mt19937 draw(seed);
    std::map<std::string, std::string> files;  // relative path → bytes; "" names a folder too
    std::vector<std::string> folders{""};
    for (int entry = 0; entry < 40; ++entry) {
        const std::string parent = folders[draw() % folders.size()];
        std::string name = (parent.empty() ? "" : parent + "/") + "e";
        name.append(std::to_string(entry));
        if (draw() % 4 == 0) {
            fs::create_directories(folder / "tree" / name);
            folders.push_back(name);
        } else {
            std::string bytes(std::uniform_int_distribution<std::size_t>(0, 70000)(draw), '\0');
            for (char& byte : bytes) byte = static_cast<char>(draw());
            folder.write(fs::path("tree") / name, bytes);
            files[name] = bytes;
        }
    }
    copyBoundedFolder(folder / "tree", folder / "copy", 70000);
    std::size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "copy")) {
        const std::string name = fs::relative(entry.path(), folder / "copy").string();
        ASSERT_FALSE(entry.is_symlink()) << name;
        if (entry.is_directory()) {
            EXPECT_NE(std::find(folders.begin(), folders.end(), name), folders.end()) << "seed " << seed << " " << name;
        } else {
            ++seen;
            EXPECT_TRUE(files.contains(name) && harness::TempFolder::read(entry.path()) == files[name])
                << "seed " << seed << " " << name;
        }
    }
    EXPECT_EQ(seen, files.size()) << "seed " << seed;
    const auto taken =
        caught<fs::filesystem_error>([&] { copyBoundedFolder(folder / "tree", folder / "copy", 70000); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code(), std::errc::file_exists);

    const std::string deepest = folders.back();
    const struct {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } planted[] = {
        {"link to a file", [](const fs::path& at) { fs::create_symlink("/etc/hostname", at); }},
        {"link to a folder", [](const fs::path& at) { fs::create_directory_symlink("/", at); }},
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& p : planted) {
        const fs::path at = folder / "tree" / deepest / "planted";
        p.plant(at);
        const auto outcome = testsupport::runInChild([&] {
            const auto error =
                caught<fs::filesystem_error>([&] { copyBoundedFolder(folder / "tree", folder / "refused", 70000); });
            return error && error->code() == std::errc::not_supported ? 0 : 1;
        });
        EXPECT_TRUE(outcome.passed()) << p.what << ": " << outcome.describe();
        fs::remove(at);
        fs::remove_all(folder / "refused");
    }
}

}  // namespace
}  // namespace platform
