#include "qzmlib/jday.h"

// Floor division, so dates before year 0 of the shifted calendar stay exact.
static long floor_div(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1 March of year 0 of a calendar whose years start in March, so
// that the leap day falls last.
static long days_from_epoch(long day, long month, long year)
{
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    while (month > 14) {
        month -= 12;
        year += 1;
    }
    return 365 * year + floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400) +
           (153 * (month - 3) + 2) / 5 + day - 1;
}

static const long day_zero = days_from_epoch(1, 1, 1998);

long jday(int day, int month, int year)
{
    if (year < 0)
        return 0;
    return days_from_epoch(day, month, year) - day_zero;
}

void jdate(int *day, int *month, int *year, long jday)
{
    long n = jday + day_zero;  // days since 1 March of year 0
    long era = floor_div(n, 146097);
    long doe = n - era * 146097;                                  // 0 .. 146096
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // 0 .. 365
    long mp = (5 * doy + 2) / 153;                                // 0 = March
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    long y = yoe + era * 400 + (m <= 2);
    *day = static_cast<int>(d);
    *month = static_cast<int>(m);
    *year = static_cast<int>(y);
}
