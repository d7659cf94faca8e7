// What term-centric rescoring does to a small confusion set under the default configuration, over
// graded matrices that spell what was said (the rescorer tests' tokenizer and matrices), with ten
// terms, so that the spotter rescue runs as well:
//   fixed: sentences whose misrecognised term comes back as the term, and nothing else changes;
//   false: sentences changed in any other way (clean sentences changed, a wrong word replaced).
// The spotter rescue's floors follow "VOCAL_SPOTTER_MIN_SIM" and "VOCAL_SPOTTER_MIN_SIM_MULTI";
// CONFUSION_SHOW=1 prints every sentence's outcome.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vocalith;
using namespace rescorertest;

struct Confusion {
    std::string said;        // what the matrix spells
    std::string recognised;  // the transcript, word for word with `said`
    float confidence;        // of every recognised word
    std::string expected;    // what a good rescorer gives
    std::string softWord = {};  // a word whose last three pieces are heard less clearly (-0.3)
};

const std::vector<Confusion>& confusionSet() {
    static const std::vector<Confusion> set{
        // Misrecognised terms, the audio spelling the term.
        {"we visit marseille today", "we visit marsay today", 0.6f, "we visit Marseille today"},
        {"the kubernetes cluster", "the kubernetis cluster", 0.6f, "the Kubernetes cluster"},
        {"deploy it with terraform", "deploy it with teraform", 0.6f, "deploy it with Terraform"},
        {"ask prometheus first", "ask promethius first", 0.6f, "ask Prometheus first"},
        {"open grafana now", "open graffana now", 0.6f, "open Grafana now"},
        {"the ansible playbook", "the ansibel playbook", 0.6f, "the Ansible playbook"},
        {"restart jenkins please", "restart jenkens please", 0.6f, "restart Jenkins please"},
        {"she flew to nairobi", "she flew to nairoby", 0.6f, "she flew to Nairobi"},
        {"query elasticsearch again", "query elasticsurch again", 0.6f, "query Elasticsearch again"},
        {"we visit marseille today", "we visit marsay today", 0.995f, "we visit Marseille today"},
        // Clean sentences, some with words that share pieces with a term.
        {"please send the notes before lunch", "please send the notes before lunch", 0.9f, ""},
        {"the data lives in the old server now", "the data lives in the old server now", 0.9f, ""},
        {"we moved the build to a new machine", "we moved the build to a new machine", 0.9f, ""},
        {"can you check the logs after the meeting", "can you check the logs after the meeting", 0.9f, ""},
        {"let us plan the release together", "let us plan the release together", 0.9f, ""},
        {"we sat on the terrace", "we sat on the terrace", 0.95f, ""},
        {"they are terraforming mars", "they are terraforming mars", 0.995f, ""},
        {"they are terraforming mars", "they are terraforming mars", 0.995f, "", "terraforming"},
        {"the jenny kins came", "the jenny kins came", 0.9f, ""},
        {"a sail to the city", "a sail to the city", 0.9f, ""},
        {"my grandfather was a farmer", "my grandfather was a farmer", 0.9f, ""},
    };
    return set;
}

void BM_ConfusionSet(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("confusion-bench-" + std::to_string(getpid()));
    const auto tokenizer = loadTokenizer(folder);
    std::filesystem::remove_all(folder);
    CustomVocabularyContext vocabulary;
    for (const char* text : {"Terraform", "PostgreSQL", "Elasticsearch", "Kubernetes", "Marseille", "Nairobi",
                             "Grafana", "Prometheus", "Ansible", "Jenkins"})
        vocabulary.terms.push_back(term(*tokenizer, text));
    const VocabularyRescorer rescorer(spotter(), vocabulary, VocabularyRescorer::Config::defaultConfig(), tokenizer);
    int fixed = 0, falseChanges = 0, missed = 0;
    for (auto _ : state) {
        fixed = falseChanges = missed = 0;
        for (const Confusion& c : confusionSet()) {
            const CtcPathBuilder path = spelledSentence(*tokenizer, c.said, c.confidence);
            auto words = path.wordTimings();
            CtcLogProbs logProbs = path.logProbs();
            for (const auto& word : words) {
                if (word.word != c.softWord) continue;
                const auto end = static_cast<size_t>(word.endTime / frameDuration + 0.5);
                for (size_t t = end - 3; t < end; ++t) {
                    auto& frame = logProbs[t];
                    *std::max_element(frame.begin(), frame.end()) = -0.3f;
                }
            }
            const auto recognised = spacedWords(c.recognised);
            for (size_t i = 0; i < words.size() && i < recognised.size(); ++i) words[i].word = recognised[i].word;
            const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(c.recognised, words, logProbs,
                                                                              frameDuration, 4.5f, 0.5, 0.52f);
            if (std::getenv("CONFUSION_SHOW"))
                std::fprintf(stderr, "%s -> %s\n", c.recognised.c_str(), output.text.c_str());
            if (!c.expected.empty() && output.text == c.expected)
                ++fixed;
            else if (output.text != c.recognised)
                ++falseChanges;
            else
                ++missed;
        }
    }
    state.counters["fixed"] = fixed;
    state.counters["false"] = falseChanges;
    state.counters["missed"] = missed;
    const auto misrecognised = std::count_if(confusionSet().begin(), confusionSet().end(),
                                             [](const Confusion& c) { return !c.expected.empty(); });
    state.counters["misrecognised"] = double(misrecognised);
    state.counters["clean"] = double(confusionSet().size()) - double(misrecognised);
}
BENCHMARK(BM_ConfusionSet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
