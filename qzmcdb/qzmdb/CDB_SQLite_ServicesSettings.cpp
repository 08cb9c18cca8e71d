// The per-service settings and entries as the facade names them: timeouts,
// storage type, service priority, mount points, environment entries, the
// pool GUID, additional pools and reservation drives. Each names its column
// or entry type and calls one row helper; the rules live in the helpers.
#include <algorithm>

#include "qzmdb/CDB_Constants.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// 0 inside low..high; else the message and 43 below, 42 above.
static int check_range(const char *method, const std::string &message, int value, int low, int high)
{
    // Both ends count as inside. For 0 to 64, the values 0 and 64 return 0, -1 returns
    // CDB_VALTOOLOW and 65 returns CDB_VALTOOHIGH.
    if (value >= low && value <= high)
        return 0;
    // One message serves both sides of the range, so only the return code tells the caller which
    // bound was crossed.
    log_error(trace_of(method), message);
    return value < low ? CDB_VALTOOLOW : CDB_VALTOOHIGH;
}

// Returns 0 for a usable value, which lets callers write "if (int rc = ...) return rc;" and pass
// the bound's code straight on.
int SQLite_Services::_check_initimeout_range(int ini)
{
    return check_range("_check_initimeout_range", "initial timeout value out of range (0 - 10800)", ini, 0, 10800);
}

int SQLite_Services::_check_runtimeout_range(int run)
{
    // The bounds tested here are the constants 1 and 10800, so 1 and 10800 pass and 0 returns
    // CDB_VALTOOLOW. Unlike the initial timeout, zero is refused.
    return check_range("_check_runtimeout_range", "runtimeout value out of range ([(3 * poll) + 1] - 10800)", run, 1,
                       10800);
}

std::string SQLite_Services::read_service_initimeout(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "initimeout", true);
}

int SQLite_Services::write_service_initimeout(std::string dbName, std::string service, int ini)
{
    // The range is tested while the value is still a number. An out-of-range timeout returns here,
    // before it is turned into text, and the database is not touched.
    if (int rc = _check_initimeout_range(ini))
        return rc;
    // The final argument is the only thing that separates write (false) from update (true);
    // column, text form and range check are the same in both. Keep the two methods in step when
    // one changes.
    return _write_service_param(dbName, service, "initimeout", std::to_string(ini), false);
}

int SQLite_Services::update_service_initimeout(std::string dbName, std::string service, int ini)
{
    if (int rc = _check_initimeout_range(ini))
        return rc;
    return _write_service_param(dbName, service, "initimeout", std::to_string(ini), true);
}

int SQLite_Services::remove_service_initimeout(std::string dbName, std::string service)
{
    return _remove_service_param(dbName, service, "initimeout", false);
}

std::string SQLite_Services::read_service_runtimeout(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "runtimeout", true);
}

int SQLite_Services::write_service_runtimeout(std::string dbName, std::string service, int run)
{
    // Same pattern as the initial timeout, but with its own lower bound: a run of 0 stops here
    // with CDB_VALTOOLOW, while an ini of 0 would be stored.
    if (int rc = _check_runtimeout_range(run))
        return rc;
    return _write_service_param(dbName, service, "runtimeout", std::to_string(run), false);
}

int SQLite_Services::update_service_runtimeout(std::string dbName, std::string service, int run)
{
    if (int rc = _check_runtimeout_range(run))
        return rc;
    return _write_service_param(dbName, service, "runtimeout", std::to_string(run), true);
}

int SQLite_Services::remove_service_runtimeout(std::string dbName, std::string service)
{
    return _remove_service_param(dbName, service, "runtimeout", false);
}

std::string SQLite_Services::read_service_storage_type(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "storage_type", true);
}

int SQLite_Services::set_service_storage_type(std::string dbName, std::string service, std::string type)
{
    // Passes true as updates do, and there is no separate write method for this column, so setting
    // a first value and changing an old one take the same path.
    return _write_service_param(dbName, service, "storage_type", type, true);
}

int SQLite_Services::reset_service_storage_type(std::string dbName, std::string service)
{
    // A reset stores CDB_DEFAULT_STOR_TYPE as an ordinary value instead of going through the
    // remove helper, as the timeouts and the priority do. A later change of the constant therefore
    // does not reach services that were reset earlier.
    return _write_service_param(dbName, service, "storage_type", CDB_DEFAULT_STOR_TYPE, true);
}

int SQLite_Services::check_priority_range(int pri)
{
    // 64 is accepted for a service. The node priority given along with an address is tested
    // elsewhere, by _process_service_priority, and ends at 63, so the two checks cannot stand in
    // for each other.
    return check_range("check_priority_range", "priority value out of range (0 - 64)", pri, 0, 64);
}

std::string SQLite_Services::read_service_priority(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "priority", true);
}

int SQLite_Services::set_service_priority(std::string dbName, std::string service, int pri)
{
    // Checked before the conversion to text, as for the timeouts; 65 returns CDB_VALTOOHIGH and
    // nothing is written.
    if (int rc = check_priority_range(pri))
        return rc;
    return _write_service_param(dbName, service, "priority", std::to_string(pri), true);
}

int SQLite_Services::remove_service_priority(std::string dbName, std::string service)
{
    return _remove_service_param(dbName, service, "priority", false);
}

std::string SQLite_Services::read_server_priority(std::string dbName, std::string service, std::string server)
{
    return _read_server_priority_param(dbName, service, server);
}

int SQLite_Services::set_server_priority(std::string dbName, std::string service, std::string server, int pri)
{
    // Node settings are addressed by service and server together. The priority goes on as a number
    // here, whereas the service priority is turned into text first.
    return _create_server_priority_param(dbName, service, server, pri);
}

int SQLite_Services::remove_server_priority(std::string dbName, std::string service, std::string server)
{
    return _remove_server_priority_param(dbName, service, server);
}

std::string SQLite_Services::read_server_start_monitor(std::string dbName, std::string service, std::string server)
{
    return _read_server_start_monitor_param(dbName, service, server);
}

int SQLite_Services::set_server_start_monitor(std::string dbName, std::string service, std::string server,
                                              std::string value)
{
    return _create_server_start_monitor_param(dbName, service, server, value);
}

int SQLite_Services::clear_server_start_monitor(std::string dbName, std::string service, std::string server)
{
    // Clearing goes through the remove helper and does not store an empty value through the create
    // helper.
    return _remove_server_start_monitor_param(dbName, service, server);
}

// --- mount points ----------------------------------------------------------

std::vector<std::string> SQLite_Services::list_service_mount_points(std::string dbName, std::string service,
                                                                    std::string pool, bool hideLinked)
{
    // This list is the base result. The steps below only take entries out of it, so its order and
    // content carry through to the caller.
    std::vector<std::string> mounts = _get_mountpoint_param_list(dbName, service, pool, Debug::cliMode);
    // The second query is needed only when linked mount points must be hidden. Naming a pool asks
    // for linked ones, so hideLinked has no effect then, and an empty list has nothing to hide.
    if (!pool.empty() || !hideLinked || mounts.empty())
        return mounts;
    // A mount point counts as linked when its first row names a pool.
    int status = 1;
    // An empty service drops the condition, so the rows of every service are read. The status
    // starts at 1 so that only a query that reports success counts as one.
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "mount_point, pool", TBL_MOUNTPOINTS,
                                            service.empty() ? "" : eq("service", service), "", &status, nullptr);
    // If the links cannot be read, the full list is returned. The caller then sees linked mount
    // points too, rather than an empty list that would look like a service without mounts.
    if (status != 0)
        return mounts;
    std::vector<std::string> seen, linked;
    for (const auto &row : r) {
        // Each cell is a pair with the value at index 1, and the cells follow the select: row[0]
        // is the mount point, row[1] the pool. The size test must come first, as it guards both
        // accesses.
        if (row.size() != 2 || std::find(seen.begin(), seen.end(), row[0][1]) != seen.end())
            continue;
        // Recorded before the pool is looked at, so the first row settles the matter. With rows
        // (/a, no pool) and (/a, p1), /a stays visible; with the two swapped it is hidden.
        seen.push_back(row[0][1]);
        if (!row[1][1].empty())
            linked.push_back(row[0][1]);
    }
    // Filtering into a new list keeps the order the helper gave.
    std::vector<std::string> out;
    for (const std::string &m : mounts)
        if (std::find(linked.begin(), linked.end(), m) == linked.end())
            out.push_back(m);
    return out;
}

std::string SQLite_Services::read_service_mount_point_pool(std::string dbName, std::string service, std::string mp)
{
    return _read_mountpoint_param(dbName, service, mp, "pool", Debug::cliMode);
}

int SQLite_Services::write_service_mount_point(std::string dbName, std::string service, std::string mp,
                                               std::string pool)
{
    // As with the timeouts, the last argument alone separates write (false) from update (true). An
    // additional pool is linked to its mount point through this same method, with the pool's name
    // in pool.
    return _create_mountpoint_param(dbName, service, mp, pool, false);
}

int SQLite_Services::update_service_mount_point(std::string dbName, std::string service, std::string mp,
                                                std::string pool)
{
    return _create_mountpoint_param(dbName, service, mp, pool, true);
}

int SQLite_Services::remove_service_mount_point(std::string dbName, std::string service, std::string mp,
                                                std::string pool)
{
    return _delete_mountpoint_param(dbName, service, mp, pool);
}

// --- environment entries -----------------------------------------------------

std::string SQLite_Services::read_service_setenv(std::string dbName, std::string service, std::string key)
{
    return _read_service_env_param(dbName, service, key, ENV_STANDARD, true);
}

int SQLite_Services::write_service_setenv(std::string dbName, std::string service, std::string key,
                                          std::string value)
{
    return _create_service_env_param(dbName, ENV_STANDARD, service, key, value, false);
}

int SQLite_Services::update_service_setenv(std::string dbName, std::string service, std::string key,
                                           std::string value)
{
    return _create_service_env_param(dbName, ENV_STANDARD, service, key, value, true);
}

int SQLite_Services::remove_service_setenv(std::string dbName, std::string service, std::string key)
{
    // Read and write name the type ENV_STANDARD, but removal passes only service and key.
    return _delete_service_env_param(dbName, service, key);
}

std::string SQLite_Services::read_service_guid(std::string dbName, std::string service)
{
    // The pool GUID is kept as an environment entry under the fixed key CDB_GUID_KEY with a type
    // of its own. Reads and writes must use the same pair of key and type to meet the same entry.
    return _read_service_env_param(dbName, service, CDB_GUID_KEY, ENV_ZPOOL_GUID, true);
}

int SQLite_Services::write_service_guid(std::string dbName, std::string service, std::string guid)
{
    return _create_service_env_param(dbName, ENV_ZPOOL_GUID, service, CDB_GUID_KEY, guid, false);
}

int SQLite_Services::update_service_guid(std::string dbName, std::string service, std::string guid)
{
    return _create_service_env_param(dbName, ENV_ZPOOL_GUID, service, CDB_GUID_KEY, guid, true);
}

int SQLite_Services::remove_service_guid(std::string dbName, std::string service)
{
    return _delete_service_env_param(dbName, service, CDB_GUID_KEY);
}

std::string SQLite_Services::read_additional_pool_guid(std::string dbName, std::string service, std::string name)
{
    // For an additional pool the pool's name is the entry's key and its GUID is the value, as
    // write_additional_pool stores them.
    return _read_service_env_param(dbName, service, name, ENV_ADDIT_POOL, true);
}

std::string SQLite_Services::read_additional_pool_mount_point(std::string dbName, std::string service,
                                                              std::string name)
{
    // An empty name would match every mount point of the service.
    if (name.empty())
        return "";
    // The pool name filters the list, and only the first mount point found is returned. An empty
    // result means that no link was found.
    std::vector<std::string> mounts = _get_mountpoint_param_list(dbName, service, name, false);
    return mounts.empty() ? "" : mounts[0];
}

int SQLite_Services::write_additional_pool(std::string dbName, std::string service, std::string name,
                                           std::string guid, std::string mount)
{
    const std::string origin = trace_of("write_additional_pool");
    if (int rc = refuse_args("write_additional_pool", {{"service name", service}, {"pool", name}},
                             {{"GUID", guid}, {"mount point", mount}}))
        return rc;
    // Tested before anything is written, so a pool that already has a mount point is left as it
    // was. Without a mount the test is skipped, because no link will be made.
    if (!mount.empty() && !read_additional_pool_mount_point(dbName, service, name).empty()) {
        log_error(origin, "An existing mount point is already linked to the additional pool '" + name + "'");
        return CDB_VALEXISTS;
    }
    // The entry comes first and the link second. If the entry fails, no link is tried; if the link
    // fails, its code is returned although the entry has already been written.
    int rc = _create_service_env_param(dbName, ENV_ADDIT_POOL, service, name, guid, false);
    if (rc != 0 || mount.empty())
        return rc;
    rc = write_service_mount_point(dbName, service, mount, name);
    if (rc != 0)
        log_error(origin, "Failed to write the mount point link");
    return rc;
}

int SQLite_Services::remove_additional_pool(std::string dbName, std::string service, std::string name)
{
    // An empty name would take every mount point of the service with it.
    if (int rc = refuse_args("remove_additional_pool", {{"service name", service}, {"pool", name}}))
        return rc;
    // Links go before the entry. If removing them fails, the pool entry is still there, so the
    // pool can be found by name and the call repeated.
    if (!read_additional_pool_mount_point(dbName, service, name).empty()) {
        // The mount point is left empty on purpose: the pool name does the selecting, so the
        // caller need not know where the pool is mounted.
        int rc = remove_service_mount_point(dbName, service, "", name);
        if (rc != 0)
            return rc;
    }
    return _delete_service_env_param(dbName, service, name);
}

std::vector<std::string> SQLite_Services::get_reservation_drives(std::string dbName, std::string service)
{
    return get_setenvs_of_type(dbName, service, ENV_RESERVATION, false);
}

int SQLite_Services::write_reservation_drive(std::string dbName, std::string service, std::string name)
{
    // The drive's name is the key and the value stays empty; the entry's existence under
    // ENV_RESERVATION is the whole information.
    return _create_service_env_param(dbName, ENV_RESERVATION, service, name, "", false);
}

int SQLite_Services::remove_reservation_drive(std::string dbName, std::string service, std::string name)
{
    return _delete_service_env_param(dbName, service, name);
}

}  // namespace qzmcdb
