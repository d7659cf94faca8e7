/*
 * Checks SHA-256 and SHA-1 hashing of strings and of files, including the Git blob form. The
 * string tests come first, comparing one-shot and piecewise hashing with known results. The file
 * tests then lean on the one-shot string hash as their reference for random content. They share a
 * fixture that gives each test a temporary folder of its own, and inputs which might block a
 * reader are hashed in a child process. The last test needs a strict order: write, open, change
 * the file, then hash.
 */
#include "platform/crypto/Digest.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using platform::crypto::Digest;
namespace fs = std::filesystem;

class CryptoDigestFiles : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) { return folder_.write(name, bytes); }

    harness::TempFolder folder_{"crypto-digest"};
    // Initialized from `folder_`, so it must stay declared after it: members are constructed in
    // declaration order.
    const fs::path dir_ = folder_.path();
};

struct Vector {
    Digest::Algorithm algorithm;
    std::string input;
    const char* hex;
};

TEST(CryptoDigest, PublishedVectors) {
    const Vector vectors[] = {
        {Digest::Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::Algorithm::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Digest::Algorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Digest::Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Digest::Algorithm::sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Digest::hex(v.algorithm, v.input), v.hex) << v.input;
    }
}

TEST(CryptoDigest, PiecewiseUpdatesEqualOneShot) {
    std::string text(10000, '\0');
    std::mt19937 rng(7);
    for (auto& c : text) c = static_cast<char>(rng());
    Digest digest(Digest::Algorithm::sha256);
    // 777 is no multiple of SHA-256's 64-byte block (12 * 64 + 9), so updates end inside blocks
    // and the digest must carry the remainder over. `substr` clamps the last piece: 12 full pieces
    // make 9324 bytes, leaving 676.
    for (std::size_t i = 0; i < text.size(); i += 777) digest.update(std::string_view(text).substr(i, 777));
    EXPECT_EQ(digest.finalizeHex(), Digest::hex(Digest::Algorithm::sha256, text));
    // Finalizing ends the digest's use: a later update has to throw rather than alter a result
    // already given out.
    EXPECT_THROW(digest.update("x"), std::logic_error);
}

TEST_F(CryptoDigestFiles, FileDigestsAcrossReadBoundaries) {
    // One million "a" is a published vector; 2.5 MiB spans several 1 MiB reads.
    EXPECT_EQ(platform::crypto::sha256File(write("million", std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    std::string big((5u << 20) / 2, '\0');
    std::mt19937 rng(11);
    for (auto& c : big) c = static_cast<char>(rng());
    EXPECT_EQ(platform::crypto::sha256File(write("big", big)), Digest::hex(Digest::Algorithm::sha256, big));
}

TEST_F(CryptoDigestFiles, GitBlobFormMatchesGitObjectIds) {
    // `git hash-object` of an empty file and of "hello\n".
    EXPECT_EQ(platform::crypto::gitBlobSHA1File(write("empty", ""), 0), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    // The second argument is the content's length, here five letters and a newline. It is part of
    // what is hashed, so a wrong count would give another id.
    EXPECT_EQ(platform::crypto::gitBlobSHA1File(write("hello", "hello\n"), 6),
              "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST_F(CryptoDigestFiles, MissingFileRaisesNoSuchFile) {
    try {
        platform::crypto::sha256File(dir_ / "absent");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& error) {
        // `std::errc` compares as a portable condition, so the error's category does not matter
        // here.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    Digest digest(Digest::Algorithm::sha1);
    EXPECT_THROW(platform::crypto::hashFile(dir_, digest), fs::filesystem_error);  // a folder cannot be read
}

// What is no regular file is refused as soon as it is opened, a FIFO without a writer included (run in
// a child: a hash that waits on it never returns); a regular file of any size is hashed whole.
TEST_F(CryptoDigestFiles, WhatIsNoRegularFileIsRefusedAtOnce) {
    const auto hostile = testsupport::hostileFiles(dir_ / "hostile", "a.bin", 16);
    // The regular file's expected content is "x" followed by 16 zero bytes, hence the 17 bytes
    // checked below.
    const struct {
        std::string what;
        fs::path path;
        int error;  // 0: hashed
    } cases[] = {
        {"fifo", hostile[0].path, ENOTSUP},          {"link to /dev/zero", hostile[1].path, ENOTSUP},
        {"sparse regular file", hostile[2].path, 0}, {"folder", dir_, EISDIR},
        {"missing", dir_ / "absent", ENOENT},
    };
    for (const auto& c : cases) {
        // The child's result tells failures apart: 1 for a wrong count or digest, or for hashing
        // what should be refused; 2 for an unexpected error code.
        const auto outcome = testsupport::runInChild([&] {
            Digest digest(Digest::Algorithm::sha256);
            try {
                const std::int64_t bytes = platform::crypto::hashFile(c.path, digest);
                return c.error == 0 && bytes == 17 &&
                               digest.finalizeHex() ==
                                   Digest::hex(Digest::Algorithm::sha256, std::string("x") + std::string(16, '\0'))
                           ? 0
                           : 1;
            } catch (const fs::filesystem_error& error) {
                // Two `error_code` values are equal only when both number and category match, so
                // this is stricter than comparing with `std::errc`. For the row expecting 0, any
                // real error gives 2.
                return error.code() == std::error_code(c.error, std::generic_category()) ? 0 : 2;
            }
        });
        EXPECT_TRUE(outcome.passed()) << c.what << ": " << outcome.describe();
    }
}

// Opened once, a file is hashed up to the size it had then, whatever is appended or cut off since:
// sizes about the 64 KiB read, each grown and shrunk after the open, against the hash of its bytes.
TEST_F(CryptoDigestFiles, AnOpenedFileIsHashedUpToTheSizeItHadWhenOpened) {
    std::mt19937 rng(23);
    for (const std::size_t size : {0u, 1u, 4u, 65535u, 65536u, 65537u, 200003u})
        for (const long change : {0L, 1L, 70000L, -1L, -65536L}) {
            // A file cannot lose more than it holds: size 65535 skips the cut of 65536, while size
            // 65536 takes it and ends up empty.
            if (change < 0 && std::size_t(-change) > size) continue;
            std::string bytes(size, '\0');
            for (auto& c : bytes) c = static_cast<char>(rng());
            const fs::path path = write("grown", bytes);
            // Must be opened before the file is changed below, since the size taken here bounds
            // what is hashed.
            const platform::crypto::FileToHash file(path);
            ASSERT_EQ(file.size(), size);
            // Growth leaves the expected count at the opening size, while a cut lowers it: 65537
            // grown by 70000 still gives 65537, but cut by 65536 gives 1.
            const std::size_t kept = change < 0 ? size - std::size_t(-change) : size;
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes it, so the appended bytes are in the file before it is hashed.
            if (change > 0)
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(std::size_t(change), 'g');
            if (change < 0) fs::resize_file(path, kept);
            Digest digest(Digest::Algorithm::sha256);
            EXPECT_EQ(file.feed(digest), std::int64_t(kept)) << size << " " << change;
            EXPECT_EQ(digest.finalizeHex(), Digest::hex(Digest::Algorithm::sha256, bytes.substr(0, kept)))
                << size << " " << change;
            if (change == 0) {
                // The same object has already been fed once, so each of these hashes has to start
                // again from the file's first byte.
                EXPECT_EQ(file.sha256(), Digest::hex(Digest::Algorithm::sha256, bytes)) << size;
                // Builds the Git header by hand: "blob ", the decimal size, and a zero byte. The
                // zero needs `std::string(1, '\0')`, because a "\0" literal would append nothing.
                EXPECT_EQ(file.gitBlobSHA1(), Digest::hex(Digest::Algorithm::sha1, "blob " + std::to_string(size) +
                                                                                       std::string(1, '\0') + bytes))
                    << size;
            }
        }
}

}  // namespace
