// Merges the results files of several benchmark programs (each written with --results=FILE) into one
// JSON file and prints their ratios as one table: bench_report OUTPUT INPUT...
#include "bench_results.h"

#include <cstdio>
#include <fstream>

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: bench_report OUTPUT.json INPUT.json...\n");
        return 2;
    }
    nlohmann::json merged;
    merged["programs"] = nlohmann::json::array();
    std::vector<nlohmann::json> programs;
    for (int i = 2; i < argc; ++i)
    {
        std::ifstream in(argv[i]);
        nlohmann::json program = nlohmann::json::parse(in, nullptr, false);
        if (program.is_discarded() || !program.is_object())
        {
            std::fprintf(stderr, "%s: not a results file\n", argv[i]);
            return 1;
        }
        programs.push_back(program);
        merged["programs"].push_back(program);
    }
    pelbench::printTable(programs);
    std::ofstream out(argv[1]);
    out << merged.dump(2) << "\n";
    if (!out)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
