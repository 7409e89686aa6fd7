// The texts of the keyword-layout counter file and the count each gives:
// one table for quorvel's reader (tests/unit) and for quorvel-report, which
// reads the same text from the log's "buf:" line (tests/report).
#ifndef QUORVEL_TESTS_KEYWORD_COUNTER_CASES_H
#define QUORVEL_TESTS_KEYWORD_COUNTER_CASES_H

#include <optional>

struct KeywordCounterCase {
    const char *text;
    std::optional<int> count; // nothing: no value, quorvel keeps its last count
};

inline const KeywordCounterCase kKeywordCounterCases[] = {
    {"suspend total_slp_cnt 17 fail 0\n", 17},
    {"   total_slp_cnt    8   ", 8},
    {"a b total_slp_cnt", std::nullopt},
    {"a total_slp_cnt   ", std::nullopt},
    // A line feed is part of a word: the value is the next blank-separated word.
    {"total_slp_cnt\n17 x", 0},
    {"total_slp_cnt\n17 23 x", 23},
    {"total_slp_cnt\n17\n", std::nullopt},
    {"total_slp_cnt 11\nsuspend_cnt 11\n", 11},
    {"suspend_cnt 11\ntotal_slp_cnt 11\n", std::nullopt},
    {"total_slp_cnt\t6", std::nullopt},
    {"total_slp_cnt abc 5", 0},
    {"total_slp_cnt \t\n 5", 0},
    {"total_slp_cnt -12", -12},
    {"total_slp_cnt +7x", 7},
    {"total_slp_cnt_all 5 total_slp_cnt 9", 5},
    {"total_slp_cn 3 total_slp_cnt 4", 4},
    {"nothing here 5\n", std::nullopt},
    {"total_slp_cnt 4294967301", 5},
    {"total_slp_cnt 99999999999999999999999999", -1},
    {"total_slp_cnt -99999999999999999999999999", 0},
    {"", std::nullopt},
};

#endif
