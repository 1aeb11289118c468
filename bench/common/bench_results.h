// The results of one benchmark program: what each run measured (rows), the ratios between runs of the
// same process that the aims are stated in, memory figures and notes. A program collects its rows
// with CollectingReporter, adds its ratios, prints the table and writes the whole as JSON; the
// report tool (bench_report) merges the JSON of several programs into one table.
//
// A ratio compares two rows of one run, so machine noise mostly cancels. A row that could not
// measure what it stands for (the stack does not cache yet, a run failed) carries that in its status,
// and every ratio that uses it says so instead of judging the aim.
#pragma once

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace pelbench
{

// Row statuses.
inline constexpr const char *kMeasured = "measured";
inline constexpr const char *kNotCached = "not cached";

struct Row
{
    std::string name;
    double opsPerSecond = 0;
    double bytesPerSecond = 0;
    long threads = 1;
    std::string status = kMeasured;
    std::string note; // e.g. the hit ratio a run saw

    double nsPerOp() const
    {
        return opsPerSecond > 0 ? 1e9 / opsPerSecond : 0;
    }
};

enum class Aim
{
    Info,
    AtMost,
    AtLeast,
};

inline std::string formatTime(double ns)
{
    char text[32];
    if (ns <= 0)
        return "-";
    if (ns < 1e3)
        std::snprintf(text, sizeof(text), "%.0f ns", ns);
    else if (ns < 1e6)
        std::snprintf(text, sizeof(text), "%.2f us", ns / 1e3);
    else
        std::snprintf(text, sizeof(text), "%.2f ms", ns / 1e6);
    return text;
}

inline std::string formatRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond <= 0)
        return "-";
    if (bytesPerSecond >= 1e9)
        std::snprintf(text, sizeof(text), "%.2f GB/s", bytesPerSecond / 1e9);
    else
        std::snprintf(text, sizeof(text), "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

inline std::string formatOps(double opsPerSecond)
{
    char text[32];
    if (opsPerSecond >= 1e6)
        std::snprintf(text, sizeof(text), "%.2f M/s", opsPerSecond / 1e6);
    else
        std::snprintf(text, sizeof(text), "%.1f k/s", opsPerSecond / 1e3);
    return text;
}

class Results
{
  public:
    explicit Results(std::string program) : program_(std::move(program))
    {
    }

    // A row of the same name replaces the earlier one (the median of repetitions replaces each).
    void addRow(const Row &row)
    {
        if (!rows_.count(row.name))
            order_.push_back(row.name);
        rows_[row.name] = row;
    }
    Row *row(const std::string &name)
    {
        auto it = rows_.find(name);
        return it == rows_.end() ? nullptr : &it->second;
    }
    // Marks a row (when it ran) as not measuring what it stands for.
    void markRow(const std::string &name, const std::string &status, const std::string &note = {})
    {
        if (Row *r = row(name))
        {
            r->status = status;
            if (!note.empty())
                r->note = note;
        }
    }

    // value = f(rows); `shown` are the two figures printed beside it. A ratio whose rows did not run,
    // or did not measure what they stand for, carries that as its verdict instead of the aim's.
    void ratio(const std::string &name, const std::vector<std::string> &uses, double value,
               std::string shownA, std::string shownB, Aim aim, double bound)
    {
        nlohmann::json r;
        r["name"] = name;
        r["a"] = shownA;
        r["b"] = shownB;
        r["value"] = std::isfinite(value) ? value : 0.0;
        r["aim"] = aim == Aim::AtMost ? "at most" : aim == Aim::AtLeast ? "at least" : "";
        if (aim != Aim::Info)
            r["bound"] = bound;
        std::string blocked;
        for (const std::string &use : uses)
        {
            const Row *u = row(use);
            if (!u)
                blocked = "not run";
            else if (u->status != kMeasured && blocked.empty())
                blocked = u->status;
        }
        r["verdict"] = !blocked.empty() ? blocked : verdict(value, aim, bound);
        r["met"] = blocked.empty() && aim != Aim::Info ? nlohmann::json(meets(value, aim, bound))
                                                       : nlohmann::json(nullptr);
        ratios_.push_back(r);
    }
    // Time per op of `a` over time per op of `b`.
    void timeRatio(const std::string &name, const std::string &a, const std::string &b, Aim aim = Aim::Info,
                   double bound = 0)
    {
        const Row *ra = row(a), *rb = row(b);
        if (!ra || !rb || rb->nsPerOp() <= 0)
            return ratio(name, {a, b}, 0, "-", "-", aim, bound);
        ratio(name, {a, b}, ra->nsPerOp() / rb->nsPerOp(), formatTime(ra->nsPerOp()),
              formatTime(rb->nsPerOp()), aim, bound);
    }
    // Throughput of `a` over throughput of `b` (bytes per second).
    void rateRatio(const std::string &name, const std::string &a, const std::string &b, Aim aim = Aim::Info,
                   double bound = 0)
    {
        const Row *ra = row(a), *rb = row(b);
        if (!ra || !rb || rb->bytesPerSecond <= 0)
            return ratio(name, {a, b}, 0, "-", "-", aim, bound);
        ratio(name, {a, b}, ra->bytesPerSecond / rb->bytesPerSecond, formatRate(ra->bytesPerSecond),
              formatRate(rb->bytesPerSecond), aim, bound);
    }

    void setContext(const std::string &key, nlohmann::json value)
    {
        context_[key] = std::move(value);
    }
    void setMemory(const std::string &key, nlohmann::json value)
    {
        memory_[key] = std::move(value);
    }
    void note(const std::string &text)
    {
        notes_.push_back(text);
    }

    nlohmann::json toJson() const
    {
        nlohmann::json j;
        j["program"] = program_;
        j["context"] = context_;
        j["rows"] = nlohmann::json::array();
        for (const std::string &name : order_)
        {
            const Row &r = rows_.at(name);
            j["rows"].push_back({{"name", r.name},
                                 {"ns_per_op", r.nsPerOp()},
                                 {"ops_per_second", r.opsPerSecond},
                                 {"bytes_per_second", r.bytesPerSecond},
                                 {"threads", r.threads},
                                 {"status", r.status},
                                 {"note", r.note}});
        }
        j["ratios"] = ratios_;
        j["memory"] = memory_;
        j["notes"] = notes_;
        return j;
    }
    bool write(const std::string &path) const
    {
        std::ofstream out(path);
        out << toJson().dump(2) << "\n";
        return bool(out);
    }

    static bool meets(double value, Aim aim, double bound)
    {
        return aim == Aim::AtMost ? value <= bound : aim == Aim::AtLeast ? value >= bound : true;
    }
    static std::string verdict(double value, Aim aim, double bound)
    {
        if (aim == Aim::Info)
            return "";
        if (meets(value, aim, bound))
            return "met";
        char text[96];
        double factor = aim == Aim::AtMost ? value / bound : (value > 0 ? bound / value : INFINITY);
        std::snprintf(text, sizeof(text), "MISSED by %.2fx (%.3g %s %.3g)", factor, value,
                      aim == Aim::AtMost ? ">" : "<", bound);
        return text;
    }

  private:
    std::string program_;
    std::map<std::string, Row> rows_;
    std::vector<std::string> order_;
    nlohmann::json ratios_ = nlohmann::json::array();
    nlohmann::json context_ = nlohmann::json::object();
    nlohmann::json memory_ = nlohmann::json::object();
    std::vector<std::string> notes_;
};

// Prints the ratio table of one or more programs' JSON, then their memory figures and notes.
inline void printTable(const std::vector<nlohmann::json> &programs, std::FILE *out = stdout)
{
    std::fprintf(out, "\n%-50s %12s %12s %8s %-10s %s\n", "Ratio (one run)", "A", "B", "A/B", "aim",
                 "verdict");
    std::fprintf(out, "%s\n", std::string(130, '-').c_str());
    for (const nlohmann::json &p : programs)
    {
        std::fprintf(out, "[%s]\n", p.value("program", "?").c_str());
        for (const nlohmann::json &r : p["ratios"])
        {
            std::string aim = r.value("aim", "");
            if (r.contains("bound"))
            {
                char bound[32];
                std::snprintf(bound, sizeof(bound), " %.3g", r["bound"].get<double>());
                aim += bound;
            }
            std::fprintf(out, "  %-48s %12s %12s %8.3f %-10s %s\n", r.value("name", "").c_str(),
                         r.value("a", "").c_str(), r.value("b", "").c_str(), r.value("value", 0.0),
                         aim.c_str(), r.value("verdict", "").c_str());
        }
    }
    for (const nlohmann::json &p : programs)
    {
        if (p.contains("memory") && !p["memory"].empty())
        {
            std::fprintf(out, "\nMemory [%s]:\n", p.value("program", "?").c_str());
            for (const auto &[key, value] : p["memory"].items())
            {
                char number[32];
                std::snprintf(number, sizeof(number), "%.3f", value.is_number() ? value.get<double>() : 0.0);
                std::fprintf(out, "  %-40s %s\n", key.c_str(),
                             value.is_string()           ? value.get<std::string>().c_str()
                             : value.is_number_integer() ? value.dump().c_str()
                                                         : number);
            }
        }
        if (p.contains("context") && !p["context"].empty())
        {
            std::fprintf(out, "\nSetting [%s]:\n", p.value("program", "?").c_str());
            for (const auto &[key, value] : p["context"].items())
                std::fprintf(out, "  %-40s %s\n", key.c_str(),
                             value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
        }
        for (const nlohmann::json &n : p["notes"])
            std::fprintf(out, "  note: %s\n", n.get<std::string>().c_str());
    }
}

// The console output of Google Benchmark, and every finished run as a row: its rate of items
// (operations) and bytes, for all threads together. With repetitions the row is their median.
class CollectingReporter : public benchmark::ConsoleReporter
{
  public:
    // Colours only on a terminal: a reporter of one's own does not get Google Benchmark's choice.
    explicit CollectingReporter(Results *results)
        : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), results_(results)
    {
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
        {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            Row row;
            row.name = rowName(run.run_name);
            row.threads = static_cast<long>(run.threads);
            auto items = run.counters.find("items_per_second");
            auto bytes = run.counters.find("bytes_per_second");
            row.opsPerSecond = items != run.counters.end() ? double(items->second) : 0;
            row.bytesPerSecond = bytes != run.counters.end() ? double(bytes->second) : 0;
            if (row.opsPerSecond == 0 && run.iterations > 0 && run.real_accumulated_time > 0)
                row.opsPerSecond = double(run.iterations) / run.real_accumulated_time;
            if (run.error_occurred)
                row.status = "failed: " + run.error_message;
            else if (!run.report_label.empty())
                row.note = run.report_label;
            if (median)
                row.note += row.note.empty() ? "median of repetitions" : "; median of repetitions";
            results_->addRow(row);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The benchmark's name with its arguments and thread count; the time and minimum-time options
    // are left out so names stay what the ratios look up.
    static std::string rowName(const benchmark::BenchmarkName &name)
    {
        std::string text = name.function_name;
        for (const std::string *part : {&name.args, &name.threads})
            if (!part->empty())
                text += "/" + *part;
        return text;
    }

  private:
    Results *results_;
};

// --results=FILE from the command line (removed from argv), or empty.
inline std::string takeResultsArgument(int *argc, char **argv)
{
    std::string path;
    int kept = 1;
    for (int i = 1; i < *argc; ++i)
    {
        std::string arg = argv[i];
        if (arg.rfind("--results=", 0) == 0)
            path = arg.substr(10);
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return path;
}

// A program's last step: without a results file it prints its own table; with one, the table is
// the report tool's, merged with the other programs'. The program's exit code.
inline int publishResults(const Results &results, const std::string &resultsPath)
{
    if (resultsPath.empty())
        printTable({results.toJson()});
    else if (!results.write(resultsPath))
    {
        std::fprintf(stderr, "cannot write %s\n", resultsPath.c_str());
        return 1;
    }
    return 0;
}

} // namespace pelbench
