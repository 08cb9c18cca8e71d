// Reply letters and service state names.
#include "qzmapi/response.h"
#include "qzmapi/debug.h"
#include "qzmapi/utils.h"

namespace qzm5 {

// Turns a daemon's reply into text or a code for the caller. The reply is looked up by its second
// character in one table that serves both the message and the status, so the two can't disagree
// about a letter. Service states are a separate lookup, by number.
QZMResponse::QZMResponse() { qzmUtils::printClassMsg("QZMResponse", false); }
QZMResponse::~QZMResponse() { qzmUtils::printClassMsg("~QZMResponse", true); }

struct reply_letter {
    char letter;
    int code;
    const char *text;
};

// Letters f and h have no row, so a reply with one of them counts as unknown. A new row serves
// both lookups at once.
static const reply_letter reply_letters[] = {
    {'a', QZM_OK, "Command OK"},
    {'b', QZM_COMMS_ALREADY, "Already doing what you are asking"},
    {'c', QZM_COMMS_NOTRUN, "Not running: Service to be killed/restarted"},
    {'d', QZM_COMMS_FAIL, "Something failed (bad password etc.)"},
    {'e', QZM_COMMS_PASSFAIL, "Password Match Failed"},
    {'g', QZM_COMMS_BADSERVICE, "Unknown Service: Can't set action"},
    {'i', QZM_COMMS_SYSDOWN, "System shutting down"},
    {'j', QZM_COMMS_NOT_BROKEN, "Not Broken: Can't Repair"},
    {'k', QZM_COMMS_BUSY, "Another request in progress, try poll time later"},
    {'l', QZM_COMMS_ARGS, "Bad or missing args in request"},
    {'m', QZM_COMMS_LOCKED, "Failed: You don't own this nodes keylock"},
    {'n', QZM_COMMS_DATA, "Data Follows"},
};

// The entry of the reply letter; null for an unknown letter. A reply of
// fewer than two characters has no letter: index 1 would lie past its end.
static const reply_letter *find_letter(const char *str)
{
    if (str[0] == '\0')
        return nullptr;
    // A one-character reply has its terminating null at index 1, which matches no row.
    for (const auto &r : reply_letters)
        if (r.letter == str[1])
            return &r;
    return nullptr;
}

std::string QZMResponse::getQZMResponseMsg(const char *str)
{
    if (str == nullptr)
        return "Error";
    const reply_letter *r = find_letter(str);
    return r ? r->text : "Failure: Request Unknown";
}

int QZMResponse::getQZMResponseStatus(const char *str)
{
    // Null and an unknown letter share one code here, while the text lookup keeps them apart.
    if (str == nullptr)
        return QZM_COMMS_QZMERR;
    const reply_letter *r = find_letter(str);
    return r ? r->code : static_cast<int>(QZM_COMMS_QZMERR);
}

std::string QZMResponse::getQZMServiceState(int ssint)
{
    static const char *const names[] = {
        "Error", "stopped", "starting", "running", "stopping", "halting", "halted", "panicking",
        "panicked", "broken_unsafe", "broken_safe", "aborting", "lost", "bouncing", "broken_site_safe",
        "Sentinel: Number of defined service states",
    };
    // The table holds sixteen names, 0 to 15, so a new name needs a new upper bound; 3 gives
    // running, 16 the failure text.
    if (ssint < 0 || ssint > 15)
        return "Failure: State Unknown";
    return names[ssint];
}

} // namespace qzm5
