/*
 * Pins the wording and payload of DownloadError and the default DownloadConfig. Errors are made
 * through named factories; errorCase tells the kind, errorDescription builds the text for the
 * user, and as gives typed access to what the error carries. The table runs kind and text
 * together, so a changed message or a factory that yields the wrong case fails on its own row.
 */
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"

#include <array>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vocalith;

TEST(DownloadErrorMessages, EachCaseHasItsUserFacingText) {
    // Kept in a variable because the last check compares the stored cause with this same pointer.
    const auto http503 = std::make_exception_ptr(DomainError(DomainError::httpDomain, 503));
    const struct {
        DownloadError error;
        DownloadError::Case kind;
        const char* text;
    } cases[] = {
        {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
         DownloadError::Case::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {DownloadError::downloadFailed("a/b.bin", http503), DownloadError::Case::downloadFailed,
         "Failed to download a/b.bin: The operation couldn’t be completed. (HTTP error 503.)"},
        {DownloadError::modelNotFound("m.mlmodelc"), DownloadError::Case::modelNotFound,
         "Model file not found: m.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<!DOCTYPE html>"), DownloadError::Case::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <!DOCTYPE html>"},
        {DownloadError::invalidArtifact("f", "empty file"), DownloadError::Case::invalidArtifact,
         "Downloaded artifact for f is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("f", 120), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("f", 0.5), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 0s); cancelled for retry."},
        {DownloadError::stalled("f", std::numeric_limits<double>::infinity()), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 9223372036854775807s); cancelled for retry."},
        {DownloadError::networkDisabled("download(a.bin)"), DownloadError::Case::networkDisabled,
         "Vocalith offline mode: download(a.bin) blocked"},
        {DownloadError::modelMissing("o/r", {"A.mlmodelc", "B.json"}), DownloadError::Case::modelMissing,
         "Vocalith offline mode: required models missing for o/r: A.mlmodelc, B.json"},
        {DownloadError::modelMissing("o/r", {}), DownloadError::Case::modelMissing,
         "Vocalith offline mode: required models missing for o/r: "},
        {DownloadError::invalidResponse(), DownloadError::Case::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {DownloadError::unexpectedStatus("mirror.example", 404, "listing files of o/r"),
         DownloadError::Case::unexpectedStatus,
         "The model server mirror.example answered HTTP 404 while listing files of o/r."},
        {DownloadError::unexpectedStatus("a\u200bb", 403, "listing files"), DownloadError::Case::unexpectedStatus,
         "The model server a\\xE2\\x80\\x8Bb answered HTTP 403 while listing files."},
    };
    // Seconds are cut to a whole number, so 0.5 reads as 0s, and infinity is held at the largest
    // 64-bit integer, since converting it directly would be undefined. In the host name the
    // invisible U+200B appears as its three UTF-8 bytes, \xE2\x80\x8B. An empty list of missing
    // models leaves the text ending after the colon.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    // The payload is reached by row number, so rows 0 and 1 of the table must stay the rate limit
    // and the failed download.
    EXPECT_EQ(cases[0].error.as<DownloadError::RateLimited>()->statusCode, 429);
    // Two exception pointers are equal only when they refer to the same exception object: the
    // cause is kept, not rebuilt.
    EXPECT_EQ(cases[1].error.as<DownloadError::DownloadFailed>()->underlying, http503);
}

TEST(DownloadConfigDefaults, HoldTheConfiguredValues) {
    // The values are matched by position, so reordering the fields of DownloadConfig breaks this
    // check or changes its meaning.
    EXPECT_EQ(DownloadConfig::defaults(), (DownloadConfig{1800.0, 1024 * 1024, 120.0, 4}));
}

}  // namespace
