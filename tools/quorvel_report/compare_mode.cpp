// quorvel-report --compare BASE NEW: two reports, or two fleets' JSON, this
// kernel's against the last.
#include "compare/comparison.h"
#include "program.h"

#include <fstream>
#include <iostream>

namespace quorvel_report
{

namespace
{

// The side from its file; false, said on standard error, when it cannot be
// read or is no report or fleet JSON.
bool load_side(const std::string &path, CompareSide &side)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        cannot("read", path);
        return false;
    }
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (in.bad()) {
        cannot("read", path);
        return false;
    }
    side.name = path;
    std::string why;
    if (!compare_side(json, side, why)) {
        std::cerr << "quorvel-report: --compare: " << path << ": " << why << "\n";
        return false;
    }
    return true;
}

} // namespace

int run_compare(const Options &o)
{
    CompareSide base, now;
    if (!load_side(o.compare[0], base) || !load_side(o.compare[1], now))
        return kUsageError;
    if (base.kind != now.kind) {
        std::cerr << "quorvel-report: --compare: " << base.name << " is a " << compare_input_name(base.kind) << " and "
                  << now.name << " a " << compare_input_name(now.kind) << ": compare two of a kind\n";
        return kUsageError;
    }
    const Comparison c = compare(base, now);
    if (o.json == "-") {
        std::cerr << comparison_table(c);
    } else {
        std::cout << comparison_table(c);
        if (!flush_stdout("the comparison"))
            return kUsageError;
    }
    if (!o.json.empty() && !write_file(o.json, comparison_json(c)))
        return kUsageError;
    return c.worse() ? 1 : 0;
}

} // namespace quorvel_report
