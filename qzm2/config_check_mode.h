// `qzmmon -c FILE`: check a configuration file without running anything.
#ifndef QZM2_CONFIG_CHECK_MODE_H
#define QZM2_CONFIG_CHECK_MODE_H

// Parses FILE into ordinary memory (no shared segment; works for any user),
// runs the checks, and leaves the parser's messages on standard error
// ("Configuration file parsed OK, CRC is 0x...." when good). Returns the exit
// status: 0 when the file has no error, 1 otherwise (unreadable included).
// Start-up's banner and host name set-up come before it.
int config_check_mode(const char *file);

#endif
