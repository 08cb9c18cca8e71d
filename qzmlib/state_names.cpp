/*
 * Turns numeric states and reply codes into fixed English text for display. Each function returns
 * a string literal, so callers must neither free nor change it, and unlisted values get a fallback
 * text instead of null.
 */
#include "qzmlib/state_names.h"

const char *heartbeat_state_name(int state)
{
    switch (state) {
    case 0:
        return "Unavailable";
    // Two states share this text, so a name cannot be mapped back to one value.
    case 1:
    case 4:
        return "DiscCheck";
    case 2:
        return "Down";
    case 3:
        return "Up";
    default:
        return "[Bad heartbeat_state, please report]";
    }
}

const char *service_state_name(int state)
{
    // The state is the index, so the order must match the enumeration: 3 gives "running". An entry
    // inserted in the middle would shift the names after it.
    static const char *const names[] = {
        "unknown",   "stopped",       "starting",    "running",  "stopping",
        "halting",   "halted",        "panicking",   "panicked", "broken_unsafe",
        "broken_safe", "aborting",    "lost",        "bouncing", "broken_site_safe",
        "unknown",  // service_state_count
    };
    // The limit follows the table's size: 15 is the last value accepted, 16 gets the fallback.
    if (state < 0 || state >= static_cast<int>(sizeof names / sizeof names[0]))
        return "[Bad service_state, please report]";
    return names[state];
}

const char *service_priority_name(int priority)
{
    switch (priority) {
    case 0:
        return "manual";
    case 2:
        return "quickstart";
    // Takes in 1 and also out-of-range values such as -1 or 7, so a bad priority does not show in
    // the output.
    default:
        return "automatic";
    }
}

const char *response_packet_code_string(int code)
{
    switch (code) {
    case 'a':
        return "OK will do";
    case 'b':
        return "already doing what you are asking";
    case 'c':
        return "not running service to kill/restart";
    case 'd':
        return "something failed (bad password etc.)";
    case 'e':
        return "password match failed";
    case 'f':
        return "service shutting down, can't restart";
    case 'g':
        return "unknown service, can't set action";
    case 'h':
        return "Service in manual mode, shutting down";
    case 'i':
        return "System shutting down";
    case 'j':
        return "Not broken, can't repair";
    case 'k':
        return "Another request active, retry later";
    case 'l':
        return "Bad or missing args in request";
    case 'm':
        return "Failed: node is key locked.";
    case 'n':
        // The text contains a real newline before its closing quote, so it prints across two
        // lines.
        return "Data follows, \"n [bytecount] info \n\"";
    case 'p':
        return "@LL locked";
    case 'u':
        return "Unknown request";
    case 'w':
        return "Waiting for service script or repair";
    case 'z':
        return "Request status deferred";
    // The letters have gaps: o, q to t, v, x and y end up here.
    default:
        return "[unknown response packet code]";
    }
}
