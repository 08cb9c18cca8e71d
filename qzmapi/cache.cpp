// The info record cache: fetch, split, pad, file by letter under the node's
// host name, and refetch once the data is older than the poll time.
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>

namespace qzm5 {

// Answers questions about nodes from records held in memory, asking the node over the network when
// its data is missing, too old or a refresh is forced. An entry has one slot per info letter, a
// slot holds the reply lines of that letter, and a line is a list of text fields. The value
// getters map the node name with addrHandler, let read_qzm bring the cache up to date, and then
// find the entry with _getNodePos, in that order, because a read can add or replace entries.
// LastUpdated, PollTime and LocalHostName are single values shared by the whole cache, not kept
// per node.
bool new_fst_read = true;

// The info letters asked of every node, after the request letter C.
static const char *const INFO_REQUEST = "CBCFGHINPRWTU";

QZMNetCache::QZMNetCache() : localRequestNode("127.0.0.1") { qzmUtils::printClassMsg("QZMNetCache", false); }

// Both the age check and the LastUpdated stamp take their time from here, so the two stay
// comparable.
time_t QZMNetCache::clockNow() { return time(nullptr); }

// S and T share one slot, so the reverse mapping in getIDLetter gives S for both. Unlisted letters
// go to the MISC slot, which maps back to '?'.
int QZMNetCache::getLetterID(char letter)
{
    switch (letter) {
    case 'B': return qzmInfo_B;
    case 'C': return qzmInfo_C;
    case 'F': return qzmInfo_F;
    case 'G': return qzmInfo_G;
    case 'H': return qzmInfo_H;
    case 'I': return qzmInfo_I;
    case 'N': return qzmInfo_N;
    case 'P': return qzmInfo_P;
    case 'R': return qzmInfo_R;
    case 'S':
    case 'T': return qzmInfo_S;
    case 'U': return qzmInfo_U;
    case 'W': return qzmInfo_W;
    default: return qzmInfo_MISC;
    }
}

char QZMNetCache::getIDLetter(int slot)
{
    switch (slot) {
    case qzmInfo_B: return 'B';
    case qzmInfo_C: return 'C';
    case qzmInfo_F: return 'F';
    case qzmInfo_G: return 'G';
    case qzmInfo_H: return 'H';
    case qzmInfo_I: return 'I';
    case qzmInfo_N: return 'N';
    case qzmInfo_P: return 'P';
    case qzmInfo_R: return 'R';
    case qzmInfo_S: return 'S';
    case qzmInfo_U: return 'U';
    case qzmInfo_W: return 'W';
    default: return '?';
    }
}

// The least number of fields a stored line of this slot has. parseReply pads up to it; an unknown
// slot gives 0, which means no padding.
int QZMNetCache::getCacheEndValue(int slot)
{
    switch (slot) {
    case qzmInfo_MISC: return MISC_SIZE_OK;
    case qzmInfo_B: return b_SIZE_OK;
    case qzmInfo_C: return c_SIZE_OK;
    case qzmInfo_F: return f_SIZE_OK;
    case qzmInfo_G: return g_SIZE_OK;
    case qzmInfo_H: return h_SIZE_OK;
    case qzmInfo_I: return i_SIZE_OK;
    case qzmInfo_N: return n_SIZE_OK;
    case qzmInfo_P: return p_SIZE_OK;
    case qzmInfo_R: return r_SIZE_OK;
    case qzmInfo_S: return s_SIZE_OK;
    case qzmInfo_U: return u_SIZE_OK;
    case qzmInfo_W: return w_SIZE_OK;
    default: return 0;
    }
}

bool QZMNetCache::isLocalHost(const std::string &node)
{
    return node.compare(0, 4, "127.") == 0 || node == "localhost" || node == "::1";
}

// Returns null for an entry without the full set of slots or with no line in this one. The pointer
// refers into the entry, so it must not be used after that entry is moved, replaced or cleared.
static const qzmInfoLine *first_line(const qzmInfoEntry &e, int slot)
{
    if (e.size() != qzmInfo_COUNT || e[slot].empty())
        return nullptr;
    return &e[slot][0];
}

// Accepts the null that first_line may return and gives "" for it and for a field past the end, so
// the two can be chained without checks.
static std::string line_field(const qzmInfoLine *l, size_t f) { return (l && f < l->size()) ? (*l)[f] : ""; }

std::string QZMNetCache::_getInfoMachineName(const qzmInfoEntry &e)
{
    return line_field(first_line(e, qzmInfo_W), w_machine_name);
}

std::string QZMNetCache::_getInfoHostName(const qzmInfoEntry &e)
{
    return line_field(first_line(e, qzmInfo_W), w_hostname);
}

// A node is known under its host name, IP address, machine name or the address it was called by. A
// local name is first swapped for LocalHostName if that is set. Unlike _getNodePos, this does no
// lookup and sets no error.
bool QZMNetCache::_nodeInfoExists(std::string node)
{
    if (isLocalHost(node) && !LocalHostName.empty())
        node = LocalHostName;
    for (const auto &e : qzmInfo) {
        const qzmInfoLine *w = first_line(e, qzmInfo_W);
        if (w && (line_field(w, w_hostname) == node || line_field(w, w_ip_address) == node ||
                  line_field(w, w_machine_name) == node))
            return true;
        const qzmInfoLine *m = first_line(e, qzmInfo_MISC);
        if (m && line_field(m, MISC_called_node) == node)
            return true;
    }
    return false;
}

// Searches in three full passes, so a machine name match in a late entry wins over a host name or
// address match in an earlier one, and the called address comes last. No match sets an error and
// gives -1.
int QZMNetCache::_getNodePos(std::string node)
{
    // This may read the local daemon and so change qzmInfo. It has to come before the searches,
    // and callers must not hold pointers into the cache across this method.
    node = addrHandler(node);
    for (size_t i = 0; i < qzmInfo.size(); i++)
        if (_getInfoMachineName(qzmInfo[i]) == node)
            return static_cast<int>(i);
    for (size_t i = 0; i < qzmInfo.size(); i++) {
        const qzmInfoLine *w = first_line(qzmInfo[i], qzmInfo_W);
        if (w && (line_field(w, w_hostname) == node || line_field(w, w_ip_address) == node))
            return static_cast<int>(i);
    }
    for (size_t i = 0; i < qzmInfo.size(); i++)
        if (line_field(first_line(qzmInfo[i], qzmInfo_MISC), MISC_called_node) == node)
            return static_cast<int>(i);
    Debug::setError(QZM_QNC_UNKNOWNNODE);
    return -1;
}

std::string QZMNetCache::addrHandler(std::string node)
{
    // The lookup of the local host name reads the local daemon, which maps
    // names itself; the flag keeps that read from asking again.
    if (LocalHostName.empty() && !inLocalLookup) {
        trace_line(2, "QZMNetCache::addrHandler(): reading the local node name from localhost");
        inLocalLookup = true;
        int rc = read_qzm("127.0.0.1", QZM_REQUEST_PORT, false);
        // Cleared before the result is tested, so that after a failure a later call can try the
        // lookup again.
        inLocalLookup = false;
        if (rc != QZM_OK) {
            error_line("QZMNetCache::addrHandler()", "Failed to obtain info from QZM-5 [status=" +
                                                        std::to_string(rc) + "]");
            // The name goes back unmapped, so a remote node can still be reached when the local
            // daemon does not answer.
            return node;
        }
    }
    if (isLocalHost(node)) {
        if (LocalHostName.empty()) {
            trace_line(2, "QZMNetCache::addrHandler(): local host name unknown - using localhost");
            return "localhost";
        }
        return LocalHostName;
    }
    return node;
}

int QZMNetCache::refreshCache(std::string ipaddr, std::string ipport, bool forceUpdate)
{
    trace_line(1, "QZMNetCache::refreshCache(): called [ipaddr=" + ipaddr + ", ipport=" + ipport +
                 ", forceUpdate=" + (forceUpdate ? "1" : "0") + "]");
    return read_qzm(ipaddr, ipport, forceUpdate);
}

int QZMNetCache::clearCache()
{
    trace_line(1, "QZMNetCache::clearCache(): called");
    trace_line(2, "QZMNetCache::clearCache(): clearing the local host name");
    // With the name gone, the next addrHandler call looks it up again. LastUpdated can stay as it
    // is, because read_qzm forces a fetch for a node with no entry.
    LocalHostName.clear();
    trace_line(1, "QZMNetCache::clearCache(): clearing the cache entries");
    qzmInfo.clear();
    return QZM_OK;
}

qzmInfoEntry QZMNetCache::parseReply(const std::vector<std::string> &lines, const std::string &ipaddr)
{
    qzmInfoEntry entry(qzmInfo_COUNT);
    for (const auto &l : lines) {
        // The first character picks the slot. An empty line reads as a NUL character here and so
        // falls into MISC.
        int slot = getLetterID(l[0]);
        if (slot == qzmInfo_MISC) {
            // The text of such a line is dropped and the address used for the call is stored in
            // its place. This is what lets _nodeInfoExists and _getNodePos find a node by the
            // address it was asked under.
            entry[slot].push_back({ipaddr});
            continue;
        }
        qzmInfoLine f;
        qzmUtils::tokenizer(l, f, " ");
        if (f.empty())
            continue;
        // A four-field W line lacks the host id, so the fields after it would be read one index
        // too low. The filler must go in before the padding below, which would add it at the end
        // and leave the shift in place.
        if (slot == qzmInfo_W && f.size() == 4) {
            trace_line(3, "QZMNetCache::read_qzm(): [" + ipaddr + "] inserting dummy host id for 'W' packet response");
            f.insert(f.begin() + w_host_ID, "-");
        }
        size_t want = static_cast<size_t>(getCacheEndValue(slot));
        if (f.size() < want) {
            trace_line(3, "QZMNetCache::read_qzm(): [" + ipaddr + "] padding '" + std::string(1, l[0]) + "' packet to " +
                         std::to_string(want) + " entries");
            // Missing fields become "-", so an index below the slot's size is present in a stored
            // line. A padded value therefore reads as "-", not as an empty string.
            f.resize(want, "-");
        } else if (f.size() > want && Debug::getDebugLevel() >= 3 && slot != qzmInfo_B) {
            // Surplus fields stay in the line and are only traced. S lines may carry further
            // groups of four: 8 extra fields pass silently, while 6 are reported as 2 too many. B
            // lines are not checked.
            size_t extra = f.size() - want;
            if (slot == qzmInfo_S) {
                if (extra % 4 != 0)
                    trace_line(3, "QZMNetCache::read_qzm(): [" + ipaddr + "] qzmmon provided " +
                                 std::to_string(extra % 4) + " more entries than expected for '" +
                                 std::string(1, l[0]) + "' packet response");
            } else {
                trace_line(3, "QZMNetCache::read_qzm(): [" + ipaddr + "] qzmmon provided more data than expected - ignoring " +
                             std::to_string(extra) + " entries for '" + std::string(1, l[0]) + "' packet response");
            }
        }
        // Lines with the same letter are kept in reply order, and the lineNum of the getters
        // counts in this order.
        entry[slot].push_back(f);
    }

    return entry;
}

// QZM_OK means the cache is usable for the node, whether the data was fetched now or was still
// young enough.
int QZMNetCache::read_qzm(std::string ipaddr, std::string ipport, bool forceUpdate)
{
    static const char *T = "QZMNetCache::read_qzm()";
    if (ipaddr.empty()) {
        error_line(T, "empty host string detected");
        return Debug::setError(QZM_INVALID_ADDR);
    }
    // Starts the process with a poll time of 0, so nothing is held back by age until a reply has
    // supplied a real value.
    if (new_fst_read) {
        trace_line(2, "QZMNetCache::read_qzm(): info: first read detected");
        PollTime = 0;
        new_fst_read = false;
    }
    now = static_cast<unsigned>(clockNow());
    bool force = forceUpdate;
    if (!_nodeInfoExists(ipaddr)) {
        trace_line(2, "QZMNetCache::read_qzm(): no cache entry found for " + ipaddr);
        // Only a node without an entry is validated. The fetch is then forced, since the age test
        // looks at the whole cache and could otherwise report success with nothing stored for this
        // node.
        int rc = qzmNet.validateHost(ipaddr, nullptr);
        if (rc != QZM_OK)
            return rc;
        force = true;
    }
    // Signed 64-bit arithmetic keeps now - PollTime from wrapping when the poll time is the
    // larger. With LastUpdated 100 and PollTime 30, a call at 130 uses the cache (100 < 100 is
    // false) and one at 131 fetches. With PollTime 0, repeated calls within one second share a
    // fetch.
    if (!force && !(static_cast<long long>(LastUpdated) < static_cast<long long>(now) - PollTime))
        return QZM_OK;
    trace_line(1, "QZMNetCache::read_qzm(): [" + ipaddr +
                 (force ? "] forcing data refresh from QZM-5" : "] requesting data refresh from QZM-5"));

    char *raw = nullptr;
    int rc = qzmNet.qzmcomms(raw, ipaddr, ipport, INFO_REQUEST, {}, "");
    if (rc != QZM_OK) {
        trace_line(1, "QZMNetCache::read_qzm(): [" + ipaddr + "] qzmcomms returned an error");
        return rc;
    }
    LastUpdated = static_cast<unsigned>(clockNow());
    std::vector<std::string> lines;
    {
        // The reply buffer belongs to this method after a successful call and is released with
        // delete[] at the end of the block. The lines are separate strings and outlive it.
        std::unique_ptr<char[]> owned(raw);
        lines = qzmUtils::newlineDel(raw);
    }
    if (lines.empty()) {
        error_line(T, "QZMNetCache::read_qzm() : No data obtained from message buffer for node " + ipaddr);
        return Debug::setError(QZM_NO_DATA);
    }

    qzmInfoEntry entry = parseReply(lines, ipaddr);
    const qzmInfoLine *w = first_line(entry, qzmInfo_W);
    // Learned from the first local reply that has a W line. It must be set before _getNodePos is
    // called below, because addrHandler would otherwise start another local read from inside this
    // one.
    if (w != nullptr && isLocalHost(ipaddr) && LocalHostName.empty() && w->size() > w_hostname) {
        LocalHostName = (*w)[w_hostname];
        trace_line(1, "QZMNetCache::read_qzm(): setting LocalHostName to " + LocalHostName);
    }

    std::string host = _getInfoHostName(entry);
    // Without a W line, or with an empty host name in it, there is nothing to file the entry
    // under, so it is dropped and any older entry stays.
    if (host.empty()) {
        error_line(T, "Failed to obtain hostname from cache entry");
        return Debug::setError(QZM_QNC_CORRUPTENTRY);
    }
    const qzmInfoLine *c = first_line(entry, qzmInfo_C);
    const bool haveC = c != nullptr;
    // Copied here, along with haveC, because c points into entry and entry is moved into the cache
    // before the poll time is parsed.
    const std::string pollText = line_field(c, c_poll_time);
    // The test uses the host name from the reply, not the address asked for, so one node reached
    // under several addresses keeps a single entry.
    if (!_nodeInfoExists(host)) {
        trace_line(2, "QZMNetCache::read_qzm(): adding new cache entry for " + host);
        qzmInfo.push_back(std::move(entry));
    } else {
        int pos = _getNodePos(host);
        if (pos < 0) {
            trace_line(1, "QZMNetCache::read_qzm(): position of existing data for " + host +
                         " not found - discarding newly obtained data");
            return Debug::setError(QZM_QNC_UNKNOWNNODE);
        }
        trace_line(2, "QZMNetCache::read_qzm(): replacing cache entry for " + host);
        // The whole entry is replaced, so letters absent from the new reply do not keep old lines.
        qzmInfo[static_cast<size_t>(pos)] = std::move(entry);
    }

    int poll = -1;
    bool ok = false;
    if (haveC) {
        std::istringstream is(pollText);
        ok = static_cast<bool>(is >> poll);
    }
    if (ok) {
        // The poll time of the node fetched last governs the age test for the whole cache.
        PollTime = poll;
    } else {
        error_line("QZMNetCache::getPollTime()", "failed to parse value");
        Debug::setError(QZM_PARSE_STRTOINT);
        // The data is already stored, so the call still returns QZM_OK, with the error code set. A
        // poll time of 0 makes the next read in a later second fetch again.
        PollTime = 0;
    }
    trace_line(1, "QZMNetCache::read_qzm(): finished updating data for " + ipaddr);
    return QZM_OK;
}

// The letter is a slot number as given by getLetterID, not a character. Failures also return 0, so
// a zero count does not prove that the node answered without such lines.
unsigned QZMNetCache::getNumberOfLetterEntries(std::string nde, int letter)
{
    static const char *T = "QZMNetCache()::getNumberOfLetterEntries()";
    if (nde.empty()) {
        error_line(T, "Empty node name passed to function");
        return 0;
    }
    std::string name = addrHandler(nde);
    if (name.empty()) {
        error_line(T, "Empty hostname detected (letter type = " + std::to_string(letter) + ")");
        return 0;
    }
    int rc = read_qzm(name, QZM_REQUEST_PORT, false);
    if (rc != QZM_OK) {
        error_line("QZMNetCache::getNumberOfLetterEntries()", "Failed to obtain info from QZM-5 [node=" + name +
                                                                  ", letter=" + std::string(1, getIDLetter(letter)) +
                                                                  "]");
        return 0;
    }
    if (letter < 0 || letter >= qzmInfo_COUNT)
        return 0;
    // Looked up after the read, which may have added or replaced entries.
    int pos = _getNodePos(name);
    if (pos < 0)
        return 0;
    return static_cast<unsigned>(qzmInfo[static_cast<size_t>(pos)][static_cast<size_t>(letter)].size());
}

// Returns a copy, so the caller's line stays valid when a later read replaces the entry. An empty
// line stands for failure; a bad slot and a bad line number set different error codes.
qzmInfoLine QZMNetCache::qzmInfoGetValueVector(std::string nde, int flagType, int lineNum)
{
    std::string name = addrHandler(nde);
    int rc = read_qzm(name, QZM_REQUEST_PORT, false);
    if (rc != QZM_OK) {
        error_line("QZMNetCache::qzmInfoGetValueVector()", "readqzm failed [stat=" + std::to_string(rc) + "]");
        return {};
    }
    int pos = _getNodePos(name);
    if (pos < 0)
        return {};
    if (flagType < 0 || flagType >= qzmInfo_COUNT) {
        Debug::setError(QZM_QNC_INVALIDFLAG);
        return {};
    }
    const qzmInfoSlot &slot = qzmInfo[static_cast<size_t>(pos)][static_cast<size_t>(flagType)];
    // The sign is tested first, because a negative number cast to size_t would become a huge
    // index.
    if (lineNum < 0 || static_cast<size_t>(lineNum) >= slot.size()) {
        Debug::setError(QZM_QNC_OUTOFRANGE);
        return {};
    }
    return slot[static_cast<size_t>(lineNum)];
}

std::string QZMNetCache::qzmInfoGetValue(std::string nde, int flagType, int lineNum, int value)
{
    qzmInfoLine l = qzmInfoGetValueVector(nde, flagType, lineNum);
    // A field index outside the line gives "" without setting an error, and so does the empty line
    // returned after a failed lookup.
    if (value < 0 || static_cast<size_t>(value) >= l.size())
        return "";
    return l[static_cast<size_t>(value)];
}

std::string QZMNetCache::infoHandler(char letter, int value, int lineNum, std::string node, std::string _fn)
{
    std::string ts = Debug::getTraceStr(letter, _fn);
    trace_line(2, ts + "called [node=" + node + "]");
    std::string result;
    try {
        int slot = getLetterID(letter);
        if (slot >= qzmInfo_COUNT) {
            Debug::setError(QZM_QNC_LETTER_ID);
        } else {
            result = qzmInfoGetValue(node, slot, lineNum, value);
        }
    } catch (const std::exception &) {
        // An exception from the lookup ends here as an error code and an empty string, so callers
        // of the handler need no try block for it.
        Debug::setError(QZM_QNC_INFOVALUE);
        result.clear();
    }
    trace_line(2, ts + "returning: [" + result + "]");
    return result;
}

char *QZMNetCache::infoCharHandler(char letter, int value, int lineNum, std::string node, std::string _fn)
{
    return qzmUtils::stringToChar(infoHandler(letter, value, lineNum, node, _fn));
}

// Tells two failures apart: -1 if there is no text at all, 0 if the text does not start with a
// number. Since a real value can also be -1 or 0, the error code is needed to be sure. Extraction
// stops at the first other character, so "12abc" gives 12.
int QZMNetCache::infoIntHandler(char letter, int value, int lineNum, std::string node, std::string _fn)
{
    std::string t = infoHandler(letter, value, lineNum, node, _fn);
    if (t.empty()) {
        Debug::setError(QZM_QNC_INFOVALUE);
        return -1;
    }
    std::istringstream is(t);
    int v;
    if (!(is >> v)) {
        error_line("QZMNetCache::infoIntHandler()", "failed to parse value");
        Debug::setError(QZM_PARSE_STRTOINT);
        return 0;
    }
    return v;
}

std::vector<std::string> QZMNetCache::infoVecHandler(char letter, int value, int lineNum, std::string node,
                                                     std::string _fn)
{
    std::string ts = Debug::getTraceStr(letter, _fn);
    trace_line(2, ts + "called [node=" + node + "]");
    std::vector<std::string> out;
    try {
        int slot = getLetterID(letter);
        if (slot >= qzmInfo_COUNT) {
            Debug::setError(QZM_QNC_LETTER_ID);
        } else {
            qzmInfoLine l = qzmInfoGetValueVector(node, slot, lineNum);
            // Copies from the given field to the end of the line: with fields a, b, c and value 1
            // the result is b, c. A negative value starts at the first field, and one past the end
            // gives an empty vector.
            for (size_t f = static_cast<size_t>(value < 0 ? 0 : value); f < l.size(); f++)
                out.push_back(l[f]);
        }
    } catch (const std::exception &) {
        Debug::setError(QZM_QNC_INFOVALUE);
        out.clear();
    }
    trace_line(2, ts + "returning: [" + qzmUtils::vectostr(out) + "]");
    return out;
}

std::string QZMNetCache::getAllLetterInfoHandler(char letter, std::string node, bool nl, std::string _fn)
{
    std::string out;
    try {
        int slot = getLetterID(letter);
        unsigned count = getNumberOfLetterEntries(node, slot);
        for (unsigned i = 0; i < count; i++) {
            // Goes through the age test again for this line, so the data can be refreshed between
            // the count and here. A line that is gone by then adds no fields.
            qzmInfoLine l = qzmInfoGetValueVector(node, slot, static_cast<int>(i));
            for (const auto &f : l)
                out += f + " ";
            if (nl)
                out += "\n";
        }
    } catch (const std::exception &) {
        error_line(Debug::getTraceStr(letter, _fn).c_str(),
                  "Exception Occurred accessing '" + std::string(1, letter) + "' info");
        Debug::setError(QZM_EXCEPT_ALLINFO);
        return "";
    }
    return out;
}

// Reads the node's own value from its first C line and leaves the PollTime used by the age test
// alone. Failures return 0 with an error set.
int QZMNetCache::getPollTime(std::string ipaddr)
{
    static const char *T = "QZMNetCache::getPollTime()";
    // Must come before _getNodePos, since this call is what loads or refreshes the entry.
    unsigned clusterCount = getNumberOfLetterEntries(ipaddr, qzmInfo_C);
    int pos = _getNodePos(ipaddr);
    trace_line(3, "QZMNetCache::getPollTime(): clusterCount=" + std::to_string(clusterCount) + ", entry=" +
                 std::to_string(pos));
    if (clusterCount == 0 || pos < 0) {
        error_line(T, "unable to obtain polltime value from cluster - using default value");
        Debug::setError(QZM_POLLTIME_ERROR);
        return 0;
    }
    const qzmInfoLine *c = first_line(qzmInfo[static_cast<size_t>(pos)], qzmInfo_C);
    std::istringstream is(line_field(c, c_poll_time));
    int v;
    if (!(is >> v)) {
        error_line(T, "failed to parse value");
        Debug::setError(QZM_PARSE_STRTOINT);
        return 0;
    }
    trace_line(3, "QZMNetCache::getPollTime(): Polltime = " + std::to_string(v));
    return v;
}

std::vector<std::string> QZMNetCache::getLocalAddrs()
{
    std::vector<std::string> out;
    struct ifaddrs *ifa = nullptr;
    // On failure there is no list to free, so the empty vector is returned at once.
    if (getifaddrs(&ifa) != 0)
        return out;
    for (struct ifaddrs *i = ifa; i != nullptr; i = i->ifa_next) {
        // The loopback interface, with any labelled alias of it.
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr || strcmp(i->ifa_name, "lo") == 0 ||
            strncmp(i->ifa_name, "lo:", 3) == 0)
            continue;
        // Sized for the longest IPv6 text, which leaves room for IPv4 too.
        char text[INET6_ADDRSTRLEN];
        int fam = i->ifa_addr->sa_family;
        const void *src;
        if (fam == AF_INET)
            src = &reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr;
        else if (fam == AF_INET6)
            src = &reinterpret_cast<struct sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
        else
            continue;
        if (inet_ntop(fam, src, text, sizeof text) != nullptr)
            out.push_back(text);
    }
    freeifaddrs(ifa);
    return out;
}

std::string QZMNetCache::getHostnameForNode(std::string node)
{
    if (node.empty())
        return "";
    // The known local name is its own answer and needs no read. With LocalHostName still empty
    // this cannot match, as an empty node has already returned.
    if (node == LocalHostName)
        return node;
    int rc = read_qzm(node, QZM_REQUEST_PORT, false);
    if (rc != QZM_OK) {
        error_line("QZMNetCache::getHostnameForNode()", "Failed to obtain info from QZM-5 [status=" +
                                                           std::to_string(rc) + "]");
        return "";
    }
    bool local = isLocalHost(node);
    // Tested after the read, because that read may just have set the name.
    if (local && !LocalHostName.empty())
        return LocalHostName;
    std::vector<std::string> candidates;
    if (local) {
        // The local name is still unknown, and a loopback address would not identify the entry, so
        // the machine's interface addresses are compared with the W lines instead.
        candidates = getLocalAddrs();
        trace_line(2, "QZMNetCache::getHostnameForNode(): local addresses [" + qzmUtils::vectostr(candidates) + "]");
    } else {
        candidates.push_back(node);
    }
    std::string result;
    for (const auto &e : qzmInfo) {
        if (!result.empty())
            break;
        const qzmInfoLine *w = first_line(e, qzmInfo_W);
        if (w == nullptr)
            continue;
        if (isLocalHost(line_field(w, w_ip_address)))
            trace_line(1, "QZMNetCache::getHostnameForNode(): WARNING: Detected an QZM instance bound to localhost");
        for (const auto &c : candidates) {
            // The first entry with a match decides. The answer is its host name, even when the
            // match was by address or machine name.
            if (c == line_field(w, w_ip_address) || c == line_field(w, w_hostname) ||
                c == line_field(w, w_machine_name)) {
                result = line_field(w, w_hostname);
                break;
            }
        }
    }
    // A name found through the interface addresses is kept, so later calls can map local names
    // without repeating this search.
    if (local && LocalHostName.empty() && !result.empty()) {
        LocalHostName = result;
        trace_line(1, "QZMNetCache::getHostnameForNode(): setting LocalHostName to " + result);
    }
    return result;
}

} // namespace qzm5
