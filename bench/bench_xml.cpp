// CXmlDoc parse throughput against pugixml on one large generated document, the
// history insert of a placed call and the clearing of the history, each with
// 100,000 Call entries in Call.xml.
//
// Goals: CXmlDoc at least 0.8 of pugixml's throughput; insert-first cycle plus
// history reload at most 50 ms; clearing plus reload at most 50 ms. The ratio
// and the figures are printed at the end.
//   build/bench/bench_xml --benchmark_repetitions=5
#include "settings/settings_files.h"
#include "settings/xml_doc.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// About 8 MB of settings-style markup: nested elements, attributes in both
// quotes, text, comments, CDATA and a declaration.
const std::string& LargeDocument()
{
    static const std::string text = [] {
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- generated -->\r\n<CallLog>\r\n";
        for (int i = 0; i < 60000; ++i) {
            t += "<Call dallnum=\"021" + std::to_string(10000000 + i) + "\" userr=\"8001" + std::to_string(i % 97) +
                "\" lx=\"a\"/>\r\n";
            if (i % 10 == 0) {
                t += "  <entry id='" + std::to_string(i) + "' kind=\"note\">\r\n    <title>Call number " +
                    std::to_string(i) +
                    " &amp; notes</title>\r\n    <body>Some text of the entry, long enough to "
                    "be a paragraph of ordinary content.</body>\r\n    <!-- a comment -->\r\n    <data><![CDATA[raw "
                    "<data> "
                    "here]]></data>\r\n  </entry>\r\n";
            }
        }
        t += "<audio a11=\"1\" a22=\"0\" a33=\"1\"/>\r\n</CallLog>\r\n";
        return t;
    }();
    return text;
}

void BM_ParseCXmlDoc(benchmark::State& state)
{
    const std::string& text = LargeDocument();
    velkor::CXmlDoc doc;
    for (auto _ : state) {
        const bool ok = doc.SetText(text);
        if (!ok)
            state.SkipWithError("CXmlDoc parse failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseCXmlDoc)->Unit(benchmark::kMillisecond);

void BM_ParsePugixml(benchmark::State& state)
{
    const std::string& text = LargeDocument();
    pugi::xml_document doc;
    for (auto _ : state) {
        const auto result = doc.load_buffer(text.data(), text.size());
        if (!result)
            state.SkipWithError("pugixml parse failed");
        benchmark::DoNotOptimize(result.status);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePugixml)->Unit(benchmark::kMillisecond);

// A Call.xml with `entries` entries of several accounts in a folder of its own.
struct HistoryFile {
    std::string dir, path, text;
    explicit HistoryFile(int entries = 100000)
    {
        char tmpl[] = "/tmp/velkor-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/Call.xml";
        text = "<CallLog>\r\n";
        for (int i = 0; i < entries; ++i)
            text += "<Call dallnum=\"0" + std::to_string(2100000000 + i) + "\" userr=\"8001" +
                std::to_string(2345 + i % 5) + "\" lx=\"a\"/>\r\n";
        text += "<audio a11=\"1\" a22=\"0\" a33=\"1\"/>\r\n</CallLog>";
        Restore();
    }
    void Restore() const { std::ofstream(path, std::ios::binary) << text; }
    ~HistoryFile()
    {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

void BM_HistoryInsertAndReload(benchmark::State& state)
{
    HistoryFile file;
    for (auto _ : state) {
        if (!velkor::settings::addHistoryEntry("02100000002", "80012345", file.path))
            state.SkipWithError("insert failed");
        const auto items = velkor::settings::readHistory("80012345", file.path);
        if (items.empty())
            state.SkipWithError("history empty");
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_HistoryInsertAndReload)->Unit(benchmark::kMillisecond)->Iterations(40);

// The clear-history button with 100,000 entries: load, remove every Call, save,
// and the history list reloaded (empty) as the window does.
void BM_ClearHistory(benchmark::State& state)
{
    HistoryFile file;
    for (auto _ : state) {
        state.PauseTiming();
        file.Restore();
        state.ResumeTiming();
        if (!velkor::settings::clearHistory(file.path))
            state.SkipWithError("clear failed");
        if (!velkor::settings::readHistory("80012345", file.path).empty())
            state.SkipWithError("history not empty");
    }
}
BENCHMARK(BM_ClearHistory)->Unit(benchmark::kMillisecond)->Iterations(20);

// For comparison: the same removal one child at a time (each removal moves the
// text behind it and shifts the records behind it), on fewer entries.
void BM_ClearOneByOne(benchmark::State& state)
{
    HistoryFile file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        velkor::CXmlDoc doc;
        doc.SetText(file.text);
        doc.FindNextElement();
        while (doc.FindNextChild("Call"))
            doc.RemoveChild();
        benchmark::DoNotOptimize(doc.GetText().data());
    }
}
BENCHMARK(BM_ClearOneByOne)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps the real and CPU time per iteration of every benchmark for the summary:
// the median of the repetitions when there are several (--benchmark_repetitions).
class Recorder : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0, cpu = 0; // ms
    };
    std::map<std::string, Times> ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            if (r.error_occurred)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            const std::string name = r.run_name.str();
            if (!median && medians_.count(name))
                continue;
            if (median)
                medians_.insert(name);
            const double unit = r.time_unit == benchmark::kMillisecond ? 1.0
                : r.time_unit == benchmark::kMicrosecond               ? 1e-3
                                                                       : 1e-6;
            ms[name] = {r.GetAdjustedRealTime() * unit, r.GetAdjustedCPUTime() * unit};
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians_;
};

// The two parsers in turn on the same text, each parse timed by the thread's CPU
// clock: on a shared machine a ratio of neighbouring parses is steadier than one
// of two runs minutes apart. Median of the per-round ratios.
struct Paired {
    double mine = 0, pugi = 0, ratio = 0; // ms, ms, pugixml time / CXmlDoc time
};
Paired ParsePaired(int rounds)
{
    const std::string& text = LargeDocument();
    velkor::CXmlDoc doc;
    pugi::xml_document pdoc;
    auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    std::vector<double> mine, pugi, ratio;
    for (int i = 0; i < rounds + 2; ++i) {
        const double t0 = cpuMs();
        benchmark::DoNotOptimize(doc.SetText(text));
        const double t1 = cpuMs();
        benchmark::DoNotOptimize(pdoc.load_buffer(text.data(), text.size()).status);
        const double t2 = cpuMs();
        if (i < 2)
            continue; // warm-up
        mine.push_back(t1 - t0);
        pugi.push_back(t2 - t1);
        ratio.push_back((t2 - t1) / (t1 - t0));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    return {median(mine), median(pugi), median(ratio)};
}

} // namespace

int main(int argc, char** argv)
{
    // Freed memory stays in the process: otherwise every parse pays the page
    // faults of fresh memory (costly in this VM), which hides the parsers' work.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const double mb = static_cast<double>(LargeDocument().size()) / 1e6;
    auto get = [&](const char* name) {
        auto it = recorder.ms.find(name);
        return it == recorder.ms.end() ? Recorder::Times{} : it->second;
    };
    const auto mine = get("BM_ParseCXmlDoc"), pugi = get("BM_ParsePugixml");
    const auto history = get("BM_HistoryInsertAndReload/iterations:40");
    const auto clear = get("BM_ClearHistory/iterations:20");
    // CPU time is the fairer measure on a shared machine; both are shown.
    if (mine.cpu > 0 && pugi.cpu > 0)
        std::printf("\nParse of %.1f MB, CPU time: CXmlDoc %.2f ms (%.0f MB/s), pugixml %.2f ms (%.0f MB/s)\n"
                    "CXmlDoc/pugixml throughput ratio %.2f by CPU time, %.2f by real time (goal >= 0.80)\n",
                    mb, mine.cpu, mb / mine.cpu * 1e3, pugi.cpu, mb / pugi.cpu * 1e3, pugi.cpu / mine.cpu,
                    pugi.real / mine.real);
    {
        const Paired paired = ParsePaired(41);
        std::printf(
            "Paired parses (41 rounds, the parsers in turn, thread CPU time): CXmlDoc %.2f ms, pugixml %.2f ms; "
            "median ratio %.2f (goal >= 0.80)\n",
            paired.mine, paired.pugi, paired.ratio);
    }
    if (history.real > 0)
        std::printf("History insert + reload with 100,000 Call entries: %.2f ms real, %.2f ms CPU (goal <= 50 ms)\n",
                    history.real, history.cpu);
    if (clear.real > 0)
        std::printf("Clearing 100,000 Call entries (+ reload): %.2f ms real, %.2f ms CPU (goal <= 50 ms)\n", clear.real,
                    clear.cpu);
    benchmark::Shutdown();
    return 0;
}
