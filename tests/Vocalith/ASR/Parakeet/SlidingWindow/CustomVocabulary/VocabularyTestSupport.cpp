#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"

#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcPrograms.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"

namespace vocabularytest {

void VocabularyFixture::SetUp() {
    fs::create_directories(folder_.path() / "data");
    testsupport::ctc::registerCtcExecutors();
    // These lengths are kept outside the fixture, so values left by an earlier test in the same
    // process would carry over.
    testsupport::ctc::clearMelAudioLengths();
    sink_ = platform::MemoryLogSink::install();
}

std::vector<std::string> VocabularyFixture::messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& record : sink_->records())
        if (record.category == category) out.push_back(record.message);
    return out;
}

void VocabularyFixture::serveTinySet(vocalith::Repo repo, bool programs) {
    const fs::path staging = folder_.path() / "staging" / std::string(vocalith::folderName(repo));
    if (programs)
        testsupport::ctc::writeTinyProgramFolder(staging);
    else
        testsupport::ctc::writeTinyFolder(staging);
    const std::string remote(vocalith::remotePath(repo));
    hub_.addFolder(remote, "main", staging);
}

std::vector<std::string> VocabularyFixture::fileRequests(vocalith::Repo repo) const {
    // A file counts by what follows this prefix: a GET for the prefix plus "a/b.json" yields
    // "a/b.json". Order and repeats are kept, so a file fetched twice is listed twice.
    const std::string prefix = "/" + std::string(vocalith::remotePath(repo)) + "/resolve/main/";
    std::vector<std::string> out;
    for (const auto& request : hub_.requests())
        if (request.path.starts_with(prefix) && request.method == "GET")
            out.push_back(request.path.substr(prefix.size()));
    return out;
}

}  // namespace vocabularytest
