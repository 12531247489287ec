// Side-by-side timing of two ways of doing the same work, in balanced
// rounds: round 0 is a warm-up and is dropped, then rounds alternate the
// order (A B, B A, A B, ...), so neither side always runs on a cache, a
// page cache or a disk the other has just warmed or dirtied.  Each round
// gives one ratio; the median and the range of the ratios are reported.
//
//   BenchPair pair = BenchAbba(7, [&] { return seconds_of_a(); },
//                                 [&] { return seconds_of_b(); });
//   BenchPrint("name", pair, 5.0);   // ratio = A's time / B's time
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

struct BenchPair {
    std::vector<double> aSecondsA; // measured rounds only
    std::vector<double> aSecondsB;
    std::vector<double> aRatios; // A's time / B's time: above 1 means B is faster
    double dMedian = 0;
    double dLow = 0;
    double dHigh = 0;
};

inline double BenchMedian(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// nRounds counts the warm-up: at least 6 (a warm-up and 5 measured rounds).
inline BenchPair BenchAbba(int nRounds, const std::function<double()> &fnA,
                           const std::function<double()> &fnB)
{
    if (nRounds < 6)
        nRounds = 6;
    BenchPair r;
    for (int i = 0; i < nRounds; i++) {
        double a, b;
        if (i % 2 == 0) {
            a = fnA();
            b = fnB();
        } else {
            b = fnB();
            a = fnA();
        }
        if (i == 0)
            continue; // warm-up
        r.aSecondsA.push_back(a);
        r.aSecondsB.push_back(b);
        r.aRatios.push_back(a / b);
    }
    r.dMedian = BenchMedian(r.aRatios);
    r.dLow = *std::min_element(r.aRatios.begin(), r.aRatios.end());
    r.dHigh = *std::max_element(r.aRatios.begin(), r.aRatios.end());
    return r;
}

// One line: the figure, the median time of each side, the ratio's median
// and range, and the goal when there is one (dGoal 0: none).
inline void BenchPrint(const char *szWhat, const BenchPair &r, double dGoal, const char *szUnitA = "A",
                       const char *szUnitB = "B")
{
    printf("%-40s %s %9.4fs  %s %9.4fs  ratio median %6.3fx  range %6.3f-%6.3fx", szWhat, szUnitA,
           BenchMedian(r.aSecondsA), szUnitB, BenchMedian(r.aSecondsB), r.dMedian, r.dLow, r.dHigh);
    if (dGoal > 0)
        printf("  goal >= %.2fx %s", dGoal, r.dMedian >= dGoal ? "met" : "NOT met");
    printf("  (%zu rounds)\n", r.aRatios.size());
    fflush(stdout);
}

inline double BenchSecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
