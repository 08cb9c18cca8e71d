// The global settings: the single row (id 0) of the table `global`.
//
// SQLite_Global is the store; QZMDB_Global the facade that the rest of the
// system calls (it checks the selected database type first). For each
// setting N: read_N gives the stored text or ""; create_N sets it only while
// unset (CDB_SQL_WRITE 28 otherwise); update_N sets it (the text "NULL"
// clears it instead); delete_N clears it only while set (CDB_SQL_DELETE 22
// otherwise). A failed statement gives CDB_SQL_EXEC (29).
#ifndef QZMCDB_QZMDB_GLOBAL_H
#define QZMCDB_QZMDB_GLOBAL_H

#include <string>

namespace qzmcdb {

// Keeps no fields, so nothing carries over from one call to the next, and one object can serve
// several databases in turn, each named by the call's dbName. The public methods are typed per
// setting, while the private helpers take the setting as a key. QZMDB_Global repeats the public
// signatures but shares no base class with this one, so a setting added or changed here must be
// matched there by hand; the compiler does not compare the two.
class SQLite_Global {
public:
    // The result carries no error code: "" stands for an unset value, so a caller has to test for
    // it before using the text.
    std::string read_cluster_name(std::string dbName);
    int create_cluster_name(std::string dbName, std::string name);
    // Because the text "NULL" clears the setting, an update cannot store those four letters as a
    // name.
    int update_cluster_name(std::string dbName, std::string name);
    int delete_cluster_name(std::string dbName);
    std::string read_cluster_description(std::string dbName);
    int create_cluster_description(std::string dbName, std::string desc);
    int update_cluster_description(std::string dbName, std::string desc);
    int delete_cluster_description(std::string dbName);
    std::string read_cluster_identifier(std::string dbName);
    int create_cluster_identifier(std::string dbName, std::string ident);
    int update_cluster_identifier(std::string dbName, std::string ident);
    int delete_cluster_identifier(std::string dbName);
    std::string read_disc_hb_backoff(std::string dbName);
    // The three numbers form one setting: they are set in one call, read back in one string and
    // cleared together. All are plain ints, so arguments in the wrong order still compile.
    int create_disc_hb_backoff(std::string dbName, int start, int multiplier, int max);
    int update_disc_hb_backoff(std::string dbName, int start, int multiplier, int max);
    int delete_disc_hb_backoff(std::string dbName);
    // Numbers go in as int but come back as text. Rule out "" before converting, since std::stoi
    // throws std::invalid_argument on an empty string.
    std::string read_poll_time(std::string dbName);
    int create_poll_time(std::string dbName, int pt);
    int update_poll_time(std::string dbName, int pt);
    int delete_poll_time(std::string dbName);
    std::string read_realtime(std::string dbName);
    int create_realtime(std::string dbName, int rt);
    int update_realtime(std::string dbName, int rt);
    int delete_realtime(std::string dbName);
    std::string read_event_notify(std::string dbName);
    int create_event_notify(std::string dbName, std::string en);
    int update_event_notify(std::string dbName, std::string en);
    int delete_event_notify(std::string dbName);
    std::string read_ipdevice_monitor(std::string dbName);
    int create_ipdevice_monitor(std::string dbName, int pu, int pd);
    // Both numbers are written by the same call and there is no method for just one. To change pu
    // alone, pass the present pd along with it.
    int update_ipdevice_monitor(std::string dbName, int pu, int pd);
    int delete_ipdevice_monitor(std::string dbName);
    std::string read_fcdevice_monitor(std::string dbName);
    int create_fcdevice_monitor(std::string dbName, int pu, int pd);
    int update_fcdevice_monitor(std::string dbName, int pu, int pd);
    int delete_fcdevice_monitor(std::string dbName);
    std::string read_heartbeat_timeout(std::string dbName);
    int create_heartbeat_timeout(std::string dbName, int ht);
    int update_heartbeat_timeout(std::string dbName, int ht);
    int delete_heartbeat_timeout(std::string dbName);
    std::string read_net_cipher(std::string dbName);
    int create_net_cipher(std::string dbName, int hc);
    int update_net_cipher(std::string dbName, int hc);
    int delete_net_cipher(std::string dbName);

private:
    // The key picks the setting, which lets one helper serve many of the typed methods above.
    std::string sqlite_read_global(std::string dbName, std::string key);
    int sqlite_write_global_str(std::string dbName, std::string key, std::string value);
    // The int and string forms differ only in the type of value. No helper takes two or three
    // numbers, so the settings made of several ints have no direct counterpart here.
    int sqlite_write_global_int(std::string dbName, std::string key, int value);
    int sqlite_update_global_str(std::string dbName, std::string key, std::string value);
    int sqlite_update_global_int(std::string dbName, std::string key, int value);
    int sqlite_delete_global(std::string dbName, std::string key);
    // The value is text at this point, so a number must be converted before the call.
    int perform_sql_cmd_global(std::string dbName, std::string key, std::string value, bool update);
};

// Offers the same methods and argument order as SQLite_Global, also without fields. Callers should
// come through this class, because the check of the selected database type belongs to it and a
// direct call on sqlite_gbl goes round it.
class QZMDB_Global {
public:
    std::string read_cluster_name(std::string dbName);
    int create_cluster_name(std::string dbName, std::string name);
    int update_cluster_name(std::string dbName, std::string name);
    int delete_cluster_name(std::string dbName);
    std::string read_cluster_description(std::string dbName);
    int create_cluster_description(std::string dbName, std::string desc);
    int update_cluster_description(std::string dbName, std::string desc);
    int delete_cluster_description(std::string dbName);
    std::string read_cluster_identifier(std::string dbName);
    int create_cluster_identifier(std::string dbName, std::string ident);
    int update_cluster_identifier(std::string dbName, std::string ident);
    int delete_cluster_identifier(std::string dbName);
    std::string read_disc_hb_backoff(std::string dbName);
    int create_disc_hb_backoff(std::string dbName, int start, int multiplier, int max);
    int update_disc_hb_backoff(std::string dbName, int start, int multiplier, int max);
    int delete_disc_hb_backoff(std::string dbName);
    std::string read_poll_time(std::string dbName);
    int create_poll_time(std::string dbName, int pt);
    int update_poll_time(std::string dbName, int pt);
    int delete_poll_time(std::string dbName);
    std::string read_realtime(std::string dbName);
    int create_realtime(std::string dbName, int rt);
    int update_realtime(std::string dbName, int rt);
    int delete_realtime(std::string dbName);
    std::string read_event_notify(std::string dbName);
    int create_event_notify(std::string dbName, std::string en);
    int update_event_notify(std::string dbName, std::string en);
    int delete_event_notify(std::string dbName);
    std::string read_ipdevice_monitor(std::string dbName);
    // pu and pd are both ints next to each other, so a swapped pair compiles without a word.
    int create_ipdevice_monitor(std::string dbName, int pu, int pd);
    int update_ipdevice_monitor(std::string dbName, int pu, int pd);
    int delete_ipdevice_monitor(std::string dbName);
    std::string read_fcdevice_monitor(std::string dbName);
    int create_fcdevice_monitor(std::string dbName, int pu, int pd);
    int update_fcdevice_monitor(std::string dbName, int pu, int pd);
    int delete_fcdevice_monitor(std::string dbName);
    std::string read_heartbeat_timeout(std::string dbName);
    int create_heartbeat_timeout(std::string dbName, int ht);
    int update_heartbeat_timeout(std::string dbName, int ht);
    int delete_heartbeat_timeout(std::string dbName);
    std::string read_net_cipher(std::string dbName);
    int create_net_cipher(std::string dbName, int hc);
    int update_net_cipher(std::string dbName, int hc);
    int delete_net_cipher(std::string dbName);
};

// Only declarations: one source file has to define each object, or the link fails. Neither class
// has fields or a constructor of its own, so creating the objects does no work that other start-up
// code could depend on.
extern SQLite_Global sqlite_gbl;
extern QZMDB_Global qzmdb_global;

}  // namespace qzmcdb

#endif
