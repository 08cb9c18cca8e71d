// Names of syslog facilities and signals, with this system's (Linux) values.
#ifndef QZMLIB_SYSNAMES_H
#define QZMLIB_SYSNAMES_H

struct nametable {
    const char *name;
    int value;
};

// Facility names in a fixed order, ended by a row with a null name.
extern const nametable syslog_facility_table[];

// A leading "LOG_" in any case is skipped; names compare regardless of case.
// -1 when no row holds the name.
int syslog_facility_code(const char *name);
// The first row's name for the code (without "LOG_"), null when none.
const char *syslog_facility_name(int code);

// Constant name of a signal number ("HUP", "ABRT/IOT", ...); "[unknown]" for
// numbers without a name here.
const char *signam(int sig);

#endif
