// Day numbers: days of the Gregorian calendar counted from 1 January 1998
// (day 0); earlier dates are negative.
#ifndef QZMLIB_JDAY_H
#define QZMLIB_JDAY_H

// January and February count as months 13 and 14 of the year before; months
// above 14 carry into the year. A negative year gives 0.
long jday(int day, int month, int year);
// The date of a day number.
void jdate(int *day, int *month, int *year, long jday);

#endif
