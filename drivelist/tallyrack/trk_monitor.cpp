// What tallyrack learns outside the pools: the local machine's name and the
// disc heartbeats from the local monitor, the settings from the cluster
// database (an upper-cased environment variable first), and a service's
// SETENV lines from the cluster configuration when no service script set
// them up.
#include "trk_tallyrack.h"

#include <qzmapi/cache.h>
#include <qzmapi/cluster.h>
#include <qzmapi/heartbeats.h>
#include "qzmdb/QZMDB_Props.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char *const cluster_db = "/opt/VNQ/QZM-5/etc/.cluster.db";
const char *const config_file = "/opt/VNQ/QZM-5/etc/config";

// Checks the form, not the size: an optional sign and then at least one digit. Spaces are not
// accepted.
bool is_whole_integer(const char *text)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    if (*p == '\0')
        return false;
    for (; *p; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The last argument makes the config file's value replace one already in the environment.
void set_variable(const char *name, const char *value)
{
    TRK_DBG(1, "D0 Setting enviroment from config file: %s=%s", name, value);
    setenv(name, value, 1);
}

}  // namespace

// Returns 1 once the monitor answers and 0 when it stays silent. The first retry follows at once,
// later ones after a second each: a timeout of 20 means 20 sleeps and 22 attempts before giving
// up.
int trk_open_QZM5_connection(const char *, int timeout)
{
    for (int k = 0;; k++) {
        if (qzm5::qzmCache.refreshCache("127.0.0.1", "1195", true) == 0)
            return 1;
        if (k == 0) {
            TRK_DBG(1, "D0 qzmmon failed to respond to API request - could be temporarily down, retrying attempt "
                       "(%d second timeout)...", timeout);
            continue;
        }
        if (k > timeout) {
            dated_printf(TRK_DEBUG, "qzmmon not responding after %i seconds. Exiting...", timeout);
            return 0;
        }
        sleep(1);
    }
}

// Returns a copy that the caller must free, or null if the monitor is silent or knows no name.
char *trk_get_machine_name(void)
{
    if (!trk_open_QZM5_connection("127.0.0.1", 20))
        return nullptr;
    qzm5::WhichNode node;
    std::string name = node.getMachineName("127.0.0.1");
    return name.empty() ? nullptr : strdup(name.c_str());
}

// Cuts the disc out of a heartbeat address. "disk1:518:512" and "disk1:518,disk2:512" both have
// two colons and give "disk1" by the first rule; "disk1,disk2" has none and takes the part before
// its comma. Any other number of commas returns -1 and leaves *disc alone.
int trk_hb_address_disc(const std::string &address, std::string *disc)
{
    size_t colons = std::count(address.begin(), address.end(), ':');
    if (colons == 2) {
        *disc = address.substr(0, address.find(':'));
        return 0;
    }
    size_t commas = std::count(address.begin(), address.end(), ',');
    if (commas != 1)
        return -1;
    std::string read = address.substr(0, address.find(','));
    size_t colon = read.rfind(':');
    *disc = colon == std::string::npos ? read : read.substr(0, colon);
    return 0;
}

// Builds a list of the discs used for heartbeats, with both name and device id where they can be
// found. Null means either no such discs or no answer from the monitor. An address that cannot be
// split ends the whole process.
disk_t *trk_get_hb_disks(tallyrack_hdl_t *hdl)
{
    TRK_TRACE_IN();
    if (!trk_open_QZM5_connection("127.0.0.1", 20))
        return nullptr;
    qzm5::HBConfig hb;
    unsigned n = hb.getCount("127.0.0.1");
    if (debug >= 1)
        for (unsigned i = 0; i < n; i++)
            dated_printf(TRK_DEBUG, "D0 heartbeat %u: %s %s -> %s [%s]", i, hb.getType(int(i), "127.0.0.1").c_str(),
                         hb.getSourceMachine(int(i), "127.0.0.1").c_str(),
                         hb.getDestinationMachine(int(i), "127.0.0.1").c_str(),
                         hb.getDestinationAddress(int(i), "127.0.0.1").c_str());
    disk_t *list = nullptr;
    for (unsigned i = 0; i < n; i++) {
        if (hb.getType(int(i), "127.0.0.1") != "disc")
            continue;
        std::string address = hb.getDestinationAddress(int(i), "127.0.0.1");
        std::string disc;
        if (trk_hb_address_disc(address, &disc) != 0) {
            dated_printf(TRK_ERR, "More than one comma found in disk name path '%s' - cannot continue!",
                         address.c_str());
            exit(1);
        }
        std::string name, devid;
        // A text that does not start with /dev is taken as a device id and must be turned into a
        // name, or the disc is dropped with an error. The other way round a failure is tolerated:
        // the disc stays in the list with an empty id.
        if (disc.rfind("/dev", 0) != 0) {
            devid = disc;
            char *resolved = nullptr;
            if (trk_get_name_from_devid(hdl, devid.c_str(), &resolved) != 1) {
                dated_printf(TRK_ERR, "Failed to get disk name from devid declared in config file: %s",
                             devid.c_str());
                continue;
            }
            name = resolved;
            free(resolved);
        } else {
            name = disc;
            char *id = nullptr;
            if (trk_get_devid_from_diskname(name.c_str(), &id) == 1 && id)
                devid = id;
            free(id);
        }
        // Compared by name after the conversion, so a disc given once by id and once by path is
        // still recognised when both lead to the same path.
        bool duplicate = false;
        for (const disk_t *d = list; d; d = d->next)
            if (name == d->vdev_name)
                duplicate = true;
        if (duplicate) {
            TRK_DBG(2, "D1 heartbeat disc %s listed twice", name.c_str());
            continue;
        }
        list = trk_add_disk(hdl, list, name.c_str(), TRK_DISK_HB, "", devid.c_str(), "ONLINE", "", "", 0, 0, 0);
    }
    TRK_TRACE_OUT();
    return list;
}

// Returns a copy that the caller must free, or null when the database cannot be read. Everything
// from the first '#' is dropped: "3#note" gives "3".
char *trk_get_db_prop(const char *name)
{
    if (access(cluster_db, R_OK) != 0)
        return nullptr;
    std::string value = qzmcdb::qzmdb_prop.read_prop(cluster_db, name);
    size_t hash = value.find('#');
    if (hash != std::string::npos)
        value.resize(hash);
    return strdup(value.c_str());
}

// Looks in the environment if asked, then in the database, then takes the fallback. An environment
// value is returned unchecked, whereas a database value must be of the same kind as the fallback:
// with fallback "3" a stored "abc" is discarded and "3" returned. A null fallback accepts no
// database value and gives null. The caller frees the result.
char *trk_cdb_read_prop(const char *name, const char *fallback, int environment)
{
    if (environment) {
        std::string upper = name;
        for (char &c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        if (const char *v = getenv(upper.c_str()))
            return strdup(v);
    }
    char *value = trk_get_db_prop(name);
    bool accept = false;
    if (value != nullptr && fallback != nullptr) {
        if (is_whole_integer(fallback)) {
            // An empty value is a missing key: the default holds (settled).
            accept = is_whole_integer(value);
        } else if (strcmp(fallback, "true") == 0 || strcmp(fallback, "false") == 0) {
            accept = strcmp(value, "true") == 0 || strcmp(value, "false") == 0;
        } else if (strncmp(name, "prop_zpool_fail_mode", 20) == 0) {
            for (const char *w : {"wait", "continue", "none", "default", "panic"})
                if (strcasecmp(value, w) == 0)
                    accept = true;
        }
    }
    if (accept)
        return value;
    free(value);
    TRK_DBG(2, "D1 %s: using default value", name);
    return fallback ? strdup(fallback) : nullptr;
}

// Exactly "true" gives 1. An environment value of "TRUE" gives 0, because the environment is not
// checked against the fallback's kind.
int trk_cdb_read_prop_as_bool(const char *name, const char *fallback, int environment)
{
    char *v = trk_cdb_read_prop(name, fallback, environment);
    int on = v != nullptr && strcmp(v, "true") == 0;
    free(v);
    return on;
}

// Hands to set those SETENV lines that apply to this service on this machine. A SERVICE line opens
// or closes the section; a SERVER line inside it limits the following lines to that machine until
// the next SERVER or SERVICE. Lines before the first SERVER therefore apply on all machines. With
// a null service nothing matches, and with a null machine the SERVER parts are skipped.
void trk_scan_setenv(FILE *config, const char *service, const char *machine,
                     void (*set)(const char *name, const char *value))
{
    char line[1024];
    bool in_service = false, other_server = false;
    while (fgets(line, sizeof line, config)) {
        line[strcspn(line, "\n")] = '\0';
        // Splits off the first two words by hand and keeps second_end, because the value behind
        // them may itself contain spaces.
        char *p = line;
        while (*p == ' ')
            p++;
        char *first_end = strchr(p, ' ');
        std::string first = first_end ? std::string(p, first_end) : std::string(p);
        const char *rest = first_end ? first_end + 1 : "";
        while (*rest == ' ')
            rest++;
        const char *second_end = strchr(rest, ' ');
        std::string second = second_end ? std::string(rest, second_end) : std::string(rest);
        if (first == "SERVICE") {
            in_service = service != nullptr && second == service;
            // A new service starts without a SERVER restriction; otherwise the previous service's
            // last machine would hide its common lines.
            other_server = false;
            continue;
        }
        if (!in_service)
            continue;
        if (first == "SERVER") {
            other_server = machine == nullptr || second != machine;
            continue;
        }
        if (first == "SETENV" && !other_server) {
            if (second.empty() || second_end == nullptr)
                continue;
            // Opening quotes are skipped and the text is cut at the next one, so SETENV X "a b"
            // sets X to a b. Without quotes the rest of the line is the value. A value that ends
            // up empty sets nothing.
            const char *value = second_end + 1;
            while (*value == '"')
                value++;
            std::string v = value;
            size_t quote = v.find('"');
            if (quote != std::string::npos)
                v.resize(quote);
            if (v.empty())
                continue;
            set(second.c_str(), v.c_str());
        }
    }
}

// QZM_FLOATNAME in the environment is the sign that a service script has already done this work.
// Returns 64 when the machine name cannot be learned; an unreadable config file is reported but
// still returns 0, so the caller carries on without the variables.
int trk_setup_env(tallyrack_hdl_t *hdl)
{
    if (getenv("QZM_FLOATNAME") != nullptr)
        return 0;
    if (access(config_file, R_OK) != 0) {
        dated_printf(TRK_ERR, "Unable to open config file %s", config_file);
        return 0;
    }
    // Cleared so that an ENONET seen below stems from the name lookup and not from an earlier
    // call.
    errno = 0;
    char *machine = trk_get_machine_name();
    if (machine == nullptr || errno == ENONET) {
        free(machine);
        return 64;
    }
    dated_printf(TRK_DEBUG, "Environment variables not set up - searching config file for SETENV lines.");
    FILE *f = fopen(config_file, "r");
    if (f == nullptr) {
        dated_printf(TRK_ERR, "Error opening config file: %s", strerror(errno));
        free(machine);
        return 0;
    }
    trk_scan_setenv(f, hdl->service_name, machine, set_variable);
    fclose(f);
    free(machine);
    return 0;
}
