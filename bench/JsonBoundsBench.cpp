#include "engine/service/DomJson.h"
#include "models/BoundedJson.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

namespace {

using Json = nlohmann::ordered_json;

// An answer of the service whose "data" is one object of that many keys: 100 000 make 1 MB.
std::string answerWithKeys(std::int64_t keys) {
    std::string text = R"({"ret":1,"data":{)";
    for (std::int64_t i = 0; i < keys; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}}";
}

void setCounters(benchmark::State &state, const std::string &text) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["answer_KiB"] = double(text.size()) / 1024.0;
}

// What the client does with such an answer: refused at the member bound.
void BM_DecodeWithinBounds(benchmark::State &state) {
    const std::string text = answerWithKeys(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tryDecodeJson(text));
    setCounters(state, text);
}
BENCHMARK(BM_DecodeWithinBounds)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole tree without a member bound: the cost grows with the length alone.
void BM_DecodeWithoutMemberBound(benchmark::State &state) {
    const std::string text = answerWithKeys(state.range(0));
    const JsonBounds bounds{JsonBounds{}.maxDepth, JsonBounds::kUnbounded, JsonBounds::kUnbounded};
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeJson(text, bounds));
    setCounters(state, text);
}
BENCHMARK(BM_DecodeWithoutMemberBound)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The library's own ordered reader, which looks for every key among the earlier ones.
void BM_NlohmannOrderedParse(benchmark::State &state) {
    const std::string text = answerWithKeys(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::parse(text));
    setCounters(state, text);
}
BENCHMARK(BM_NlohmannOrderedParse)->Arg(10000)->Arg(30000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A reply of the core holding such an object, parsed and turned into the tree its caller gets.
void BM_CoreReplyToTree(benchmark::State &state) {
    const std::string text = answerWithKeys(state.range(0));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root)) {
            state.SkipWithError("not JSON");
            return;
        }
        benchmark::DoNotOptimize(domToJson(root));
    }
    setCounters(state, text);
}
BENCHMARK(BM_CoreReplyToTree)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
