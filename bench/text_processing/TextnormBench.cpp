// Sentence-level inverse normalisation of a meeting transcript: several hundred sentences
// of confirmed speech with numbers, dates, times and amounts, as the recogniser writes them.
#include "sidecar/native/text_processing/textnorm.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Times a C interface that takes NUL-terminated text and returns a string the caller must give
// back through textnorm_free_string, so the figures cover both the call and the release. Inputs
// come from constant tables or are built before the timed loop, and one iteration passes the whole
// batch, or one long text, through the library. Totals are set after the loop, when the iteration
// count is final. Custom rules are held by the library, not passed to a call, so the benchmark
// that adds them also removes them. This table feeds both the varied transcript and the long text.
const char* const kSentences[] = {
    "okay so let's get started it's about ten past nine",
    "thanks everyone for joining the quarterly review",
    "first item on the agenda is the budget for the third quarter",
    "we spent about two hundred and fifty thousand dollars last month",
    "the target was three hundred thousand so we're under by roughly fifty thousand",
    "marketing asked for an extra forty five thousand for the campaign",
    "can we push the launch to the twenty first of march",
    "the deadline is march fifteenth twenty twenty five",
    "I think we had twelve people on the call last time",
    "revenue grew by eighteen percent year over year",
    "we closed one hundred and twenty three deals in the first half",
    "the average deal size was about nine thousand five hundred",
    "let's schedule the follow up for next tuesday at three thirty",
    "the server costs went from four thousand to six thousand two hundred a month",
    "we have a period of two weeks to fix the remaining issues",
    "there are seventeen open tickets and five of them are critical",
    "the new office has forty two desks on the second floor",
    "our churn rate dropped to two point five percent",
    "send the report by the thirtieth please",
    "the contract runs for thirty six months starting in january",
    "we hired four engineers and one designer this quarter",
    "the meeting room on the fifth floor seats about twenty people",
    "please dial in with the code nine four seven two one",
    "I'll share the slides after the call",
    "the flight leaves at seven forty five in the morning",
    "we need at least sixty five percent approval to move forward",
    "one thousand and one things can go wrong with a launch like this",
    "the invoice was for eleven thousand three hundred and forty dollars",
    "between forty and fifty customers signed up in the beta",
    "it took us two and a half hours to migrate the database",
    "version three of the app ships in the fourth quarter",
    "we're about a hundred users short of our goal",
    "the response time is under two hundred milliseconds for ninety nine percent of requests",
    "let's take a five minute break and come back at ten fifteen",
    "the training budget is fifteen hundred per person per year",
    "our runway is about eighteen months at the current burn rate",
    "the conference is on the twelfth and thirteenth of june",
    "I counted twenty five bugs in the last sprint and we fixed nineteen",
    "they offered a discount of minus ten percent which makes no sense",
    "the team grew from eight to fourteen people since november",
    "so that's the plan for the next six weeks",
    "any questions before we wrap up",
    "great thanks everyone see you on the ninth",
};

// Builds ten rounds of the 43 base sentences, 430 in all, by adding a connecting word, a figure
// and an ending to each. The result is the same on every call, so runs stay comparable.
std::vector<std::string> transcript() {
    const char* const counts[] = {
        "two",   "seven",     "eleven",       "twenty three", "ninety", "one hundred and five", "three thousand",
        "forty", "sixty one", "eight hundred"};
    std::vector<std::string> sentences;
    for (std::size_t round = 0; round < 10; ++round) {
        for (const char* sentence : kSentences) {
            std::string text = sentence;
            // Vary the figures so that rounds differ.
            text += round % 2 ? " about " : " with ";
            // The index uses the size before this sentence is appended, so the figure moves on
            // with each sentence as well as with each round. The first sentence of round 0 takes
            // index 0, "two"; that of round 1 takes (1 + 43) % 10 = 4, "ninety". Rounds five apart
            // land on the same figure, but one is odd and the other even, so the connecting word
            // still tells them apart.
            text += counts[(round + sentences.size()) % std::size(counts)];
            // A remainder of zero selects the question, so rounds 0, 3, 6 and 9 end in " people?"
            // and the other six in " items.".
            text += round % 3 ? " items." : " people?";
            sentences.push_back(std::move(text));
        }
    }
    return sentences;
}

// Also serves as the body of BM_NormalizeSentenceWithRules, so a change here alters both
// benchmarks and keeps them comparable. It neither adds nor clears rules: it measures with
// whatever rules are set when it is called.
void BM_NormalizeSentence(benchmark::State& state) {
    const std::vector<std::string> sentences = transcript();
    std::size_t bytes = 0;
    // Counts input bytes only, without terminators or output, and does so before the loop to keep
    // the sum out of the timing.
    for (const std::string& sentence : sentences) bytes += sentence.size();
    for (auto _ : state) {
        for (const std::string& sentence : sentences) {
            // The returned string belongs to this loop until it is freed below. Without that
            // release, memory would grow by 430 strings per iteration.
            char* out = textnorm_normalize_sentence(sentence.c_str());
            benchmark::DoNotOptimize(out);
            textnorm_free_string(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sentences.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // A plain counter, not a rate: it reports the batch size, 430, by which the time per iteration
    // must be divided to get the time per sentence.
    state.counters["sentences"] = static_cast<double>(sentences.size());
}
// The time shown is for the whole transcript: 43 ms would mean 100 microseconds per sentence.
BENCHMARK(BM_NormalizeSentence)->Unit(benchmark::kMillisecond);

// Measures what twenty rules cost when none applies: no transcript sentence contains "custom
// term", although one contains "customers". The difference from BM_NormalizeSentence is the price
// of having the rules set.
void BM_NormalizeSentenceWithRules(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count, so
    // each run starts from an empty set and measures exactly twenty rules.
    textnorm_clear_rules();
    for (int i = 0; i < 20; ++i) {
        const std::string spoken = "custom term " + std::to_string(i);
        textnorm_add_rule(spoken.c_str(), "Term");
    }
    // Rules are added before this call and removed after it, both outside the timed loop that runs
    // inside it.
    BM_NormalizeSentence(state);
    // Benchmarks that run later in the same process would otherwise be measured with these rules
    // still set.
    textnorm_clear_rules();
}
BENCHMARK(BM_NormalizeSentenceWithRules)->Unit(benchmark::kMillisecond);

// About 8 KB of transcript as one text with the widest span limit a caller can ask for: the limit
// is clamped, so the cost stays linear in the length.
void BM_NormalizeLongTextWidestSpan(benchmark::State& state) {
    // Ends at exactly 8192 bytes. One pass over the table stays below that, then the text is
    // appended to itself, with the last piece cut to the remainder: from 3000 bytes it would go to
    // 6000 and then take 2192 more. The cut can fall inside a word. The table must not be empty,
    // or the filling loop would never end.
    std::string text;
    for (const char* sentence : kSentences) {
        // Guards against a longer table; with the present sentences the pass finishes before the
        // limit is reached.
        if (text.size() >= 8192) break;
        text += sentence;
        text += ". ";
    }
    while (text.size() < 8192) text += text.substr(0, 8192 - text.size());
    for (auto _ : state) {
        char* out = textnorm_normalize_sentence_with_options(text.c_str(), 0, UINT32_MAX, 0);
        benchmark::DoNotOptimize(out);
        textnorm_free_string(out);
    }
    // Only bytes are reported, since the input is one text; each iteration counts 8192.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeLongTextWidestSpan)->Unit(benchmark::kMillisecond);

// Sentences in which every class of inverse normalisation has something to read: money,
// measures, dates, times, decimals, fractions, addresses and fixed phrases.
const char* const kClassSentences[] = {
    "the ticket was five dollars and twenty five cents",
    "they raised two point five million dollars in the seed round",
    "the truck weighs about three point two kilograms per meter",
    "we drove sixty miles per hour for two hundred kilometers",
    "it was minus three degrees celsius this morning",
    "the warehouse has four hundred square meters of space",
    "the contract was signed on the fifth of may twenty twenty four",
    "sales peaked in the second quarter of twenty twenty three",
    "she was born in nineteen eighty four and moved in the nineties",
    "the call starts at half past two and ends at quarter to four",
    "let's meet at five thirty p m e s t on friday",
    "the error rate is zero point zero five percent",
    "about three quarters of the team agreed",
    "write to john dot smith at example dot com for details",
    "please visit example dot com today for the schedule",
    "the docs are at h t t p s colon slash slash docs dot example dot com",
    "for example the doctor charged me fifty dollars",
    "I spoke with Doctor Smith about the results",
    "the file is two point five gigabytes and took ten minutes",
    "we ordered twenty five hundred dollars of equipment on june twenty first",
};

// Reads the table directly, without building strings as the transcript does. One iteration covers
// all 20 sentences, so the reported time is for the batch.
void BM_NormalizeClassSentences(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const char* sentence : kClassSentences) bytes += std::char_traits<char>::length(sentence);
    for (auto _ : state) {
        for (const char* sentence : kClassSentences) {
            char* out = textnorm_normalize_sentence(sentence);
            benchmark::DoNotOptimize(out);
            textnorm_free_string(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kClassSentences)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NormalizeClassSentences)->Unit(benchmark::kMicrosecond);

// Whole texts through the first-match cascade, one expression each.
const char* const kWholeTexts[] = {
    "five dollars and twenty five cents",
    "sixty miles per hour",
    "the fifth of may",
    "nineteen eighty four",
    "half past two",
    "one point twenty five",
    "three quarters",
    "john at example dot com",
    "plus four four two zero seven nine four six zero nine five eight",
    "r t x four zero nine zero",
    "question mark",
    "doctor smith",
    "twenty first",
    "two thousand and five",
    "nothing to read here",
};

// Calls textnorm_normalize rather than the sentence function, so each entry is handed over as one
// complete expression. No byte total is set; compare runs by items per second, with 15 items to an
// iteration.
void BM_NormalizeWholeTexts(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* text : kWholeTexts) {
            char* out = textnorm_normalize(text);
            benchmark::DoNotOptimize(out);
            textnorm_free_string(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kWholeTexts)));
}
BENCHMARK(BM_NormalizeWholeTexts)->Unit(benchmark::kMicrosecond);

// Written text for speech synthesis: amounts, dates, times, units, abbreviations, addresses,
// codes, ranges, numerals and equations, as a document or a chat message spells them.
const char* const kWrittenSentences[] = {
    "Dr. Smith paid $5 on 01/05/2020.",
    "The meeting starts at 9:45 pm EST on January 5, 2020.",
    "Revenue grew 18% to $2.5 billion in 3Q2023.",
    "Mr. Jones ran 5 km in 20 min and drank 1.5 l of water.",
    "The room is 10x12 ft2 and costs $1,250.50 per month.",
    "Ship 3 boxes of 2.5 kg each to St. Louis by 2020-01-05.",
    "It was -3.5 \u00B0C at 6:30 a.m. on the 5 Jan.",
    "Prices rose in the 1990s and fell after 2008.",
    "Call me at 3pm, i.e. after the 2nd session.",
    "The car does 60 mi/h and 30 psi is fine.",
    "About 3/4 of the team voted, approx. 1 1/2 hours in.",
    "Prof. Lee owns 12,345 shares of AT&T and R&D Inc.",
    "Our SSD reads 500 MB per second, 2x faster than before.",
    "\u00A35.50 buys a coffee; \u20AC2.50/d pays the parking.",
    "The 22nd floor holds No. 5 and No. 7, etc.",
    "Born in 1990 in Paris, she moved 3 in 4 times.",
    "The flight on 13/05/2020 left at 15:00 GMT.",
    "A 5in screen, 64 GB storage and an mp3 player for $199.",
    "Come in. No. I agree, we need 1.5 million users by 500 BC.",
    "The U.S.A. spent $15/hr on 1,000 m of cable e.g. last year.",
    "Mail john.smith@nvidia.com or see https://nvidia.com/drivers/index.html today.",
    "Call +1 (555) 123-4567 or 1-800-FLOWERS before 9:00-17:00 on weekdays.",
    "Ship the RTX-4090 and two A3 boards to 123 Main St, Springfield, IL 62704.",
    "From 1990-1995 prices rose 5-10 km from 42 N 5th Ave, Portland, OR 97201.",
    "Henry VIII read Chapter IV and Part IIII, but He did not solve y=-3 or 2+2=4.",
    "The 1920x1080 screen at 192.168.1.1 serves www.example.co.uk and Yes/No polls.",
};

// Goes the other way from the benchmarks above, from written to spoken form, through its own entry
// point.
void BM_TnNormalizeSentence(benchmark::State& state) {
    std::size_t bytes = 0;
    // Lengths are in bytes, not characters: in UTF-8 the degree and pound signs count as two each
    // and the euro sign as three.
    for (const char* sentence : kWrittenSentences) bytes += std::char_traits<char>::length(sentence);
    for (auto _ : state) {
        for (const char* sentence : kWrittenSentences) {
            char* out = textnorm_tn_normalize_sentence(sentence);
            benchmark::DoNotOptimize(out);
            textnorm_free_string(out);
        }
    }
    const auto sentences = static_cast<double>(state.iterations() * std::size(kWrittenSentences));
    state.SetItemsProcessed(static_cast<int64_t>(sentences));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // With kIsRate the library divides the total by the measured time when it reports, so the
    // undivided count is passed here.
    state.counters["sentences_per_second"] = benchmark::Counter(sentences, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TnNormalizeSentence)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace, and this file cannot be linked
// into a program that already has one.
BENCHMARK_MAIN();
