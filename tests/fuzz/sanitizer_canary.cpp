// Built in the fuzz tree beside the targets: one signed overflow, which
// UBSan reports. scripts/fuzz runs it first and expects the report to end
// the program; if it does not, a fuzz target's report would not either, and
// every run would count as clean.
#include <climits>
#include <cstdio>

int main()
{
    volatile int step = 1;
    int sum = INT_MAX + step;
    std::printf("not stopped: %d\n", sum);
    return 0;
}
