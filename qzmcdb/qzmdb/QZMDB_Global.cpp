// QZMDB_Global: the facade of the global settings. Each method traces its
// call, refuses unless SQLite is the selected database type, and forwards.
#include <string>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_log.h"

namespace qzmcdb {

// The shared object through which other code, such as the writer of the services section, reaches
// the cluster-wide settings. On an unsupported database type a read answers with an empty text,
// while the create, update and delete methods return the code from handle_unsupported_db. Text
// settings pass text_refused between the database check and the store; numeric ones are handed on
// as given. The methods here keep no copy of a setting, so a read goes to sqlite_gbl each time.
QZMDB_Global qzmdb_global;

// A text setting the configuration file cannot hold is refused here, on
// every path that stores one (commands, file reader, import, the Python
// module): stored, it would only stop the writer later.
static int text_refused(const char *column, const std::string &value, const char *method)
{
    // Builds the caller's full name for the check, so "create_poll_time" would become
    // "QZMDB_Global::create_poll_time()". The temporary string lives until the end of this
    // statement, which covers the call but would not cover a pointer kept after it.
    int rc = check_global_text(column, value, (std::string("QZMDB_Global::") + method + "()").c_str());
    // Callers treat any value other than 0 as a refusal and return it unchanged, so what set_err
    // hands back is what the user of the setter sees.
    return rc != 0 ? cdblog.set_err(rc) : 0;
}

// The return type has no room for an error code. A caller that must tell an unsupported database
// from an empty result cannot do so from the text alone.
std::string QZMDB_Global::read_cluster_name(std::string dbName)
{
    log_trace("QZMDB_Global::read_cluster_name() called");
    // Must come before any use of sqlite_gbl, which serves only the SQLite type.
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_cluster_name()");
        return "";
    }
    return sqlite_gbl.read_cluster_name(dbName);
}

// The database type is tested before the name, so with an unsupported type that is the error
// reported, even if the name would be refused too.
int QZMDB_Global::create_cluster_name(std::string dbName, std::string name)
{
    log_trace("QZMDB_Global::create_cluster_name() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_cluster_name()");
    }
    // The result is declared inside the condition: 0 falls through to the store, anything else
    // leaves before the database is touched.
    if (int rc = text_refused("cluster_name", name, "create_cluster_name"))
        return rc;
    return sqlite_gbl.create_cluster_name(dbName, name);
}

// Applies the same rule as create_cluster_name, so a name refused at creation cannot get in
// through an update.
int QZMDB_Global::update_cluster_name(std::string dbName, std::string name)
{
    log_trace("QZMDB_Global::update_cluster_name() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_cluster_name()");
    }
    if (int rc = text_refused("cluster_name", name, "update_cluster_name"))
        return rc;
    return sqlite_gbl.update_cluster_name(dbName, name);
}

// There is no text to check when deleting, so only the database type can stop the call before it
// reaches sqlite_gbl.
int QZMDB_Global::delete_cluster_name(std::string dbName)
{
    log_trace("QZMDB_Global::delete_cluster_name() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_cluster_name()");
    }
    return sqlite_gbl.delete_cluster_name(dbName);
}

// An empty result also covers the unsupported database type, whose error has been handed to
// handle_unsupported_db by then.
std::string QZMDB_Global::read_cluster_description(std::string dbName)
{
    log_trace("QZMDB_Global::read_cluster_description() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_cluster_description()");
        return "";
    }
    return sqlite_gbl.read_cluster_description(dbName);
}

int QZMDB_Global::create_cluster_description(std::string dbName, std::string desc)
{
    log_trace("QZMDB_Global::create_cluster_description() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_cluster_description()");
    }
    // The first argument tells the check which setting the text belongs to, so it has to be the
    // description's own word and not that of the cluster name.
    if (int rc = text_refused("cluster_description", desc, "create_cluster_description"))
        return rc;
    return sqlite_gbl.create_cluster_description(dbName, desc);
}

// Takes the same path as the create method and differs only in the final call; a new rule for the
// text belongs in the shared check, where both pick it up.
int QZMDB_Global::update_cluster_description(std::string dbName, std::string desc)
{
    log_trace("QZMDB_Global::update_cluster_description() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_cluster_description()");
    }
    if (int rc = text_refused("cluster_description", desc, "update_cluster_description"))
        return rc;
    return sqlite_gbl.update_cluster_description(dbName, desc);
}

int QZMDB_Global::delete_cluster_description(std::string dbName)
{
    log_trace("QZMDB_Global::delete_cluster_description() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_cluster_description()");
    }
    return sqlite_gbl.delete_cluster_description(dbName);
}

// Follows the other text reads: the stored text is passed back as sqlite_gbl returns it.
std::string QZMDB_Global::read_cluster_identifier(std::string dbName)
{
    log_trace("QZMDB_Global::read_cluster_identifier() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_cluster_identifier()");
        return "";
    }
    return sqlite_gbl.read_cluster_identifier(dbName);
}

int QZMDB_Global::create_cluster_identifier(std::string dbName, std::string ident)
{
    log_trace("QZMDB_Global::create_cluster_identifier() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_cluster_identifier()");
    }
    // The column word is the short "cluster_ident", although the methods spell out "identifier".
    // Create and update must pass the same word to be held to the same rule.
    if (int rc = text_refused("cluster_ident", ident, "create_cluster_identifier"))
        return rc;
    return sqlite_gbl.create_cluster_identifier(dbName, ident);
}

// A refused text leaves the stored identifier as it was, because the return comes before the
// update call.
int QZMDB_Global::update_cluster_identifier(std::string dbName, std::string ident)
{
    log_trace("QZMDB_Global::update_cluster_identifier() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_cluster_identifier()");
    }
    if (int rc = text_refused("cluster_ident", ident, "update_cluster_identifier"))
        return rc;
    return sqlite_gbl.update_cluster_identifier(dbName, ident);
}

// The result of sqlite_gbl is returned unchanged, so its codes and those of handle_unsupported_db
// reach the caller by the same route.
int QZMDB_Global::delete_cluster_identifier(std::string dbName)
{
    log_trace("QZMDB_Global::delete_cluster_identifier() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_cluster_identifier()");
    }
    return sqlite_gbl.delete_cluster_identifier(dbName);
}

// Comes back as one text although it is set through three numbers, so a caller that wants a single
// number has to take the text apart.
std::string QZMDB_Global::read_disc_hb_backoff(std::string dbName)
{
    log_trace("QZMDB_Global::read_disc_hb_backoff() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_disc_hb_backoff()");
        return "";
    }
    return sqlite_gbl.read_disc_hb_backoff(dbName);
}

// The three values are all int, so a call with two of them swapped still compiles; the order is
// start, multiplier, max. How they relate to one another is not examined at this level.
int QZMDB_Global::create_disc_hb_backoff(std::string dbName, int start, int multiplier, int max)
{
    log_trace("QZMDB_Global::create_disc_hb_backoff() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_disc_hb_backoff()");
    }
    return sqlite_gbl.create_disc_hb_backoff(dbName, start, multiplier, max);
}

// Takes all three values at once, so changing one of them means passing the other two again.
int QZMDB_Global::update_disc_hb_backoff(std::string dbName, int start, int multiplier, int max)
{
    log_trace("QZMDB_Global::update_disc_hb_backoff() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_disc_hb_backoff()");
    }
    return sqlite_gbl.update_disc_hb_backoff(dbName, start, multiplier, max);
}

// Works on the setting as a whole; there is no way here to delete just one of the three values.
int QZMDB_Global::delete_disc_hb_backoff(std::string dbName)
{
    log_trace("QZMDB_Global::delete_disc_hb_backoff() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_disc_hb_backoff()");
    }
    return sqlite_gbl.delete_disc_hb_backoff(dbName);
}

// Returns text although the setters take an int. Test for an empty result before converting it,
// since that is what an unsupported database type yields.
std::string QZMDB_Global::read_poll_time(std::string dbName)
{
    log_trace("QZMDB_Global::read_poll_time() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_poll_time()");
        return "";
    }
    return sqlite_gbl.read_poll_time(dbName);
}

// An int cannot hold characters that would upset the configuration file, so there is no text check
// as there is for the cluster name.
int QZMDB_Global::create_poll_time(std::string dbName, int pt)
{
    log_trace("QZMDB_Global::create_poll_time() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_poll_time()");
    }
    return sqlite_gbl.create_poll_time(dbName, pt);
}

// The number is forwarded without a comparison to the stored one; the result is whatever
// sqlite_gbl reports.
int QZMDB_Global::update_poll_time(std::string dbName, int pt)
{
    log_trace("QZMDB_Global::update_poll_time() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_poll_time()");
    }
    return sqlite_gbl.update_poll_time(dbName, pt);
}

int QZMDB_Global::delete_poll_time(std::string dbName)
{
    log_trace("QZMDB_Global::delete_poll_time() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_poll_time()");
    }
    return sqlite_gbl.delete_poll_time(dbName);
}

// Read as text like the other numeric settings, so a comparison with a number needs a conversion
// first.
std::string QZMDB_Global::read_realtime(std::string dbName)
{
    log_trace("QZMDB_Global::read_realtime() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_realtime()");
        return "";
    }
    return sqlite_gbl.read_realtime(dbName);
}

// The parameter is an int and not a bool, and its value is passed on without being narrowed to 0
// or 1.
int QZMDB_Global::create_realtime(std::string dbName, int rt)
{
    log_trace("QZMDB_Global::create_realtime() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_realtime()");
    }
    return sqlite_gbl.create_realtime(dbName, rt);
}

int QZMDB_Global::update_realtime(std::string dbName, int rt)
{
    log_trace("QZMDB_Global::update_realtime() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_realtime()");
    }
    return sqlite_gbl.update_realtime(dbName, rt);
}

int QZMDB_Global::delete_realtime(std::string dbName)
{
    log_trace("QZMDB_Global::delete_realtime() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_realtime()");
    }
    return sqlite_gbl.delete_realtime(dbName);
}

// A text setting in both directions, unlike the numeric ones around it, so no conversion is needed
// between read and update.
std::string QZMDB_Global::read_event_notify(std::string dbName)
{
    log_trace("QZMDB_Global::read_event_notify() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_event_notify()");
        return "";
    }
    return sqlite_gbl.read_event_notify(dbName);
}

int QZMDB_Global::create_event_notify(std::string dbName, std::string en)
{
    log_trace("QZMDB_Global::create_event_notify() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_event_notify()");
    }
    // The method name is spelled out by hand in the trace, the database check and here, so
    // renaming the method means changing all three.
    if (int rc = text_refused("event_notify", en, "create_event_notify"))
        return rc;
    return sqlite_gbl.create_event_notify(dbName, en);
}

// Checked again on update, since the new text replaces one that had passed the check earlier.
int QZMDB_Global::update_event_notify(std::string dbName, std::string en)
{
    log_trace("QZMDB_Global::update_event_notify() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_event_notify()");
    }
    if (int rc = text_refused("event_notify", en, "update_event_notify"))
        return rc;
    return sqlite_gbl.update_event_notify(dbName, en);
}

int QZMDB_Global::delete_event_notify(std::string dbName)
{
    log_trace("QZMDB_Global::delete_event_notify() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_event_notify()");
    }
    return sqlite_gbl.delete_event_notify(dbName);
}

// The services section only asks whether this text is empty: any content turns on the monitor tags
// of the IP devices. With an unsupported database type the empty answer therefore reads as no
// monitor.
std::string QZMDB_Global::read_ipdevice_monitor(std::string dbName)
{
    log_trace("QZMDB_Global::read_ipdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_ipdevice_monitor()");
        return "";
    }
    return sqlite_gbl.read_ipdevice_monitor(dbName);
}

// Two ints of the same type, so swapped arguments go unnoticed by the compiler; the order pu, pd
// is the same in the update method.
int QZMDB_Global::create_ipdevice_monitor(std::string dbName, int pu, int pd)
{
    log_trace("QZMDB_Global::create_ipdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_ipdevice_monitor()");
    }
    return sqlite_gbl.create_ipdevice_monitor(dbName, pu, pd);
}

// Both numbers are passed in every call, so a caller changing one must supply the current value of
// the other.
int QZMDB_Global::update_ipdevice_monitor(std::string dbName, int pu, int pd)
{
    log_trace("QZMDB_Global::update_ipdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_ipdevice_monitor()");
    }
    return sqlite_gbl.update_ipdevice_monitor(dbName, pu, pd);
}

int QZMDB_Global::delete_ipdevice_monitor(std::string dbName)
{
    log_trace("QZMDB_Global::delete_ipdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_ipdevice_monitor()");
    }
    return sqlite_gbl.delete_ipdevice_monitor(dbName);
}

// The services section asks for this only when it is not writing a single-node file. A text that
// is not empty adds the FC tag to the START_MONITOR expressions it builds itself.
std::string QZMDB_Global::read_fcdevice_monitor(std::string dbName)
{
    log_trace("QZMDB_Global::read_fcdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_fcdevice_monitor()");
        return "";
    }
    return sqlite_gbl.read_fcdevice_monitor(dbName);
}

// Same shape as the IP device version but stored through a separate call, so setting one monitor
// does not go through the path of the other.
int QZMDB_Global::create_fcdevice_monitor(std::string dbName, int pu, int pd)
{
    log_trace("QZMDB_Global::create_fcdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_fcdevice_monitor()");
    }
    return sqlite_gbl.create_fcdevice_monitor(dbName, pu, pd);
}

int QZMDB_Global::update_fcdevice_monitor(std::string dbName, int pu, int pd)
{
    log_trace("QZMDB_Global::update_fcdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_fcdevice_monitor()");
    }
    return sqlite_gbl.update_fcdevice_monitor(dbName, pu, pd);
}

// Touches the FC monitor only; removing the IP device monitor takes its own call.
int QZMDB_Global::delete_fcdevice_monitor(std::string dbName)
{
    log_trace("QZMDB_Global::delete_fcdevice_monitor() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_fcdevice_monitor()");
    }
    return sqlite_gbl.delete_fcdevice_monitor(dbName);
}

// The timeout arrives as text, with the same need to test for an empty result before converting it
// as for the poll time.
std::string QZMDB_Global::read_heartbeat_timeout(std::string dbName)
{
    log_trace("QZMDB_Global::read_heartbeat_timeout() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_heartbeat_timeout()");
        return "";
    }
    return sqlite_gbl.read_heartbeat_timeout(dbName);
}

// Passed on as a plain number; its unit and its relation to the poll time are not looked at in
// this layer.
int QZMDB_Global::create_heartbeat_timeout(std::string dbName, int ht)
{
    log_trace("QZMDB_Global::create_heartbeat_timeout() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_heartbeat_timeout()");
    }
    return sqlite_gbl.create_heartbeat_timeout(dbName, ht);
}

int QZMDB_Global::update_heartbeat_timeout(std::string dbName, int ht)
{
    log_trace("QZMDB_Global::update_heartbeat_timeout() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_heartbeat_timeout()");
    }
    return sqlite_gbl.update_heartbeat_timeout(dbName, ht);
}

int QZMDB_Global::delete_heartbeat_timeout(std::string dbName)
{
    log_trace("QZMDB_Global::delete_heartbeat_timeout() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_heartbeat_timeout()");
    }
    return sqlite_gbl.delete_heartbeat_timeout(dbName);
}

// Gives back text, while create and update take an int, so a value read here needs converting
// before it can be written back.
std::string QZMDB_Global::read_net_cipher(std::string dbName)
{
    log_trace("QZMDB_Global::read_net_cipher() called");
    if (cli.getSelectedDB() != SQLITE3) {
        cli.handle_unsupported_db("QZMDB_Global::read_net_cipher()");
        return "";
    }
    return sqlite_gbl.read_net_cipher(dbName);
}

// Being numeric, the choice skips text_refused and goes straight from the database check to the
// store.
int QZMDB_Global::create_net_cipher(std::string dbName, int hc)
{
    log_trace("QZMDB_Global::create_net_cipher() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::create_net_cipher()");
    }
    return sqlite_gbl.create_net_cipher(dbName, hc);
}

int QZMDB_Global::update_net_cipher(std::string dbName, int hc)
{
    log_trace("QZMDB_Global::update_net_cipher() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::update_net_cipher()");
    }
    return sqlite_gbl.update_net_cipher(dbName, hc);
}

// As with the other deletes, the name of the database is the only input, and the outcome is the
// code from sqlite_gbl.
int QZMDB_Global::delete_net_cipher(std::string dbName)
{
    log_trace("QZMDB_Global::delete_net_cipher() called");
    if (cli.getSelectedDB() != SQLITE3) {
        return cli.handle_unsupported_db("QZMDB_Global::delete_net_cipher()");
    }
    return sqlite_gbl.delete_net_cipher(dbName);
}
}  // namespace qzmcdb
