// Service instances kept in the node's platform database.
#include "scf.h"

#include "platform_store.h"

#include <cerrno>
#include <cstring>

using qzmplatform::Statement;
using qzmplatform::Transaction;

extern "C" {

char *smf_get_state(const char *instance)
{
    sqlite3 *db = qzmplatform::state_db();
    if (db == nullptr || instance == nullptr)
        return nullptr;
    if (qzmplatform::take_fault(db, "smf_get_state"))
        return nullptr;
    Statement s(db, "SELECT state FROM smf WHERE instance = ?1");
    s.bind(1, instance);
    // The copy outlives the statement and is released by the caller with free. No row means an
    // unknown instance and gives null.
    return s.step() ? strdup(s.text(0).c_str()) : nullptr;
}

int smf_enable_instance(const char *instance, int)
{
    sqlite3 *db = qzmplatform::state_db();
    if (db == nullptr || instance == nullptr)
        return -1;
    if (auto fault = qzmplatform::take_fault(db, "smf_enable_instance")) {
        errno = fault->error_number;
        return -1;
    }
    Transaction t(db, true);
    if (t.result() != SQLITE_OK)
        return -1;
    // The right-hand sides see the row as it was before the update, so enable_calls + 1 counts
    // this call. With enables_before_online 2, the first enable tests 1 >= 2 and gives offline,
    // the second 2 >= 2 and gives online. States other than disabled and offline stay, though the
    // call is still counted.
    Statement s(db, "UPDATE smf SET enable_calls = enable_calls + 1, state = CASE "
                    "WHEN state NOT IN ('disabled', 'offline') THEN state "
                    "WHEN enable_calls + 1 >= enables_before_online THEN 'online' "
                    "ELSE 'offline' END WHERE instance = ?1");
    s.bind(1, instance);
    // The update succeeds even when no row matches, so a change count of 0 is what reveals an
    // unknown instance.
    if (s.run() != SQLITE_DONE || sqlite3_changes(db) == 0)
        return -1;
    return t.commit() == SQLITE_OK ? 0 : -1;
}

}  // extern "C"
