// The benchmarks' shared helpers: timing, medians and the table rows they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

inline double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

template<typename Work> double median_ms(int runs, Work work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = now_ms();
        work();
        times.push_back(now_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One row: what, the goal, the figure, and the figure against what it is measured with.
inline void row(const std::string &what, const std::string &goal, const std::string &figure,
    const std::string &ratio)
{
    std::printf(
        "| %s | %s | %s | %s |\n", what.c_str(), goal.c_str(), figure.c_str(), ratio.c_str());
    std::fflush(stdout);
}

inline std::string fixed(double value, int digits = 2)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}
