// GUID text, LUN text, the zvol of an LU and the view look-up.
#include "lunward/lib/local/guid.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/utils.h"

// Writes two upper-case digits per byte, 32 in all; each snprintf puts its terminator where the
// next pair starts, and the last one ends the text. Byte 1 with value 10 becomes "0A" at positions
// 2 and 3. The caller frees the result.
char *lunward_guid_to_str(const stmfGuid *guid)
{
    char text[LUNWARD_GUID_TEXT_LENGTH + 1];
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02X", guid->guid[i]);
    return lunward_strdup(text);
}

// Null counts as length 0 and is refused like any other wrong length. caller and input_kind only
// word the messages.
int lunward_is_valid_str_guid(const char *caller, const char *text, const char *input_kind)
{
    int length = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    if (length != LUNWARD_GUID_TEXT_LENGTH) {
        flog(FLOG_WRITE | FLOG_STDERR, "%s: %s must be %d hexadecimal digits, provided length = %d\n", caller,
             input_kind, LUNWARD_GUID_TEXT_LENGTH, length);
        return EINVAL;
    }
    for (int i = 0; i < length; i++) {
        // The cast matters: isxdigit is undefined for the negative values a plain char can hold.
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            flog(FLOG_WRITE | FLOG_STDERR, "%s: %s must be only hexadecimal digits\n", caller, input_kind);
            return EINVAL;
        }
    }
    return 0;
}

int lunward_str_to_guid(const char *caller, const char *text, stmfGuid *guid)
{
    // Cleared before the check, so a refused text leaves an all-zero GUID rather than an old one.
    memset(guid->guid, 0, sizeof guid->guid);
    if (lunward_is_valid_str_guid(caller, text, "GUID") != 0)
        return EINVAL;
    for (int i = 0; i < 16; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        guid->guid[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return 0;
}

// The first two bytes hold the number, high byte first: 1 and 4 give 1 * 256 + 4 = 260. The caller
// frees the text.
char *lunward_lu_number_to_str(stmfViewEntry entry)
{
    unsigned lun = entry.luNbr[0] * 256u + entry.luNbr[1];
    return lunward_strdup(std::to_string(lun).c_str());
}

// Finds the dataset name by cutting the zvol prefix off the LU's file name property; the caller
// frees it. Null with *error at 0 means that the property was read but held no dataset behind the
// prefix, or that there was no memory for the copy.
char *lunward_get_data_file_path(lunward_handle_t *, stmfGuid *guid, int *error)
{
    *error = 0;
    luResource resource = nullptr;
    int rc = stmfGetLuResource(guid, &resource);
    *error = rc;
    if (rc != 0) {
        char *text = lunward_guid_to_str(guid);
        flog(FLOG_WRITE, "lunward_get_data_file_path(): ERROR retrieving logical unit resources for %s - %s\n",
             text != nullptr ? text : "unknown", lunward_strerror(rc));
        free(text);
        return nullptr;
    }
    char value[256] = "";
    size_t size = sizeof value;
    rc = stmfGetLuProp(resource, STMF_LU_PROP_FILENAME, value, &size);
    *error = rc;
    // Released before the status is checked, so the failure path does not leak it.
    stmfFreeLuResource(resource);
    if (rc != 0)
        return nullptr;
    size_t prefix = strlen(LUNWARD_ZVOL_PREFIX);
    // The length test refuses a bare prefix, which would otherwise give an empty dataset name.
    if (strncmp(value, LUNWARD_ZVOL_PREFIX, prefix) == 0 && strlen(value) > prefix) {
        char *dataset = lunward_strdup(value + prefix);
        if (dataset == nullptr)
            flog(FLOG_WRITE | FLOG_DEBUG, "lunward_get_data_file_path(): ERROR retrieving logical unit data file prop from '%s'.\n",
                 value);
        return dataset;
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "lunward_get_data_file_path(): ERROR logical unit data file prop '%s' does not start with %s.\n",
         value, LUNWARD_ZVOL_PREFIX);
    return nullptr;
}

// Looks for the LU's view entry with exactly the groups named in the request and stops at the
// first one. Without a match, or when the list cannot be read, both outputs are -1.
boolean_t lunward_lookup_view(lunward_handle_t *handle, const char *guid_text, int *lun, int *entry_number)
{
    stmfGuid guid;
    lunward_str_to_guid("lunward_lookup_view", guid_text, &guid);
    stmfViewEntryList *list = nullptr;
    int rc = stmfGetViewEntryList(&guid, &list);
    if (rc != 0) {
        flog(FLOG_WRITE, "lunward_lookup_view: stmfGetViewEntryList failed when checking for existing view, %s\n",
             lunward_strerror(rc));
        *lun = -1;
        *entry_number = -1;
        return B_FALSE;
    }
    const stmf_view_entry_t *asked = handle->lunward_rpc_outbound_data != nullptr
                                         ? handle->lunward_rpc_outbound_data->view_entry
                                         : nullptr;
    // No request, no view entry or an empty name all mean the same: the view is asked for all
    // hosts or all targets.
    const char *host_group = asked != nullptr && asked->host_group != nullptr ? asked->host_group : "";
    const char *target_group = asked != nullptr && asked->target_group != nullptr ? asked->target_group : "";
    bool all_hosts = host_group[0] == '\0';
    bool all_targets = target_group[0] == '\0';
    // Both outputs are overwritten at each entry, matching or not, which is why they are set back
    // to -1 after the loop.
    for (uint32_t i = 0; i < list->cnt; i++) {
        const stmfViewEntry &entry = list->ve[i];
        char *lun_text = lunward_lu_number_to_str(entry);
        *lun = lun_text != nullptr ? atoi(lun_text) : -1;
        free(lun_text);
        // The framework's own index: it is what list-view shows and what
        // remove-view takes, also after a gap in the indexes.
        *entry_number = entry.veIndexValid ? static_cast<int>(entry.veIndex) : static_cast<int>(i);
        bool match;
        // "All" matches only "all", and a name only the same name. Asked for host group hgA and
        // all targets, an entry for hgA and all targets matches, but one for all hosts and all
        // targets does not, though it covers hgA.
        if (all_hosts && entry.allHosts && all_targets && entry.allTargets)
            match = true;
        else if (all_hosts && entry.allHosts)
            match = !entry.allTargets && strcmp(target_group, entry.targetGroup) == 0;
        else if (all_targets && entry.allTargets)
            match = !entry.allHosts && strcmp(host_group, entry.hostGroup) == 0;
        else
            match = !entry.allHosts && !entry.allTargets && strcmp(host_group, entry.hostGroup) == 0 &&
                    strcmp(target_group, entry.targetGroup) == 0;
        if (match) {
            stmfFreeMemory(list);
            return B_TRUE;
        }
    }
    *lun = -1;
    *entry_number = -1;
    stmfFreeMemory(list);
    return B_FALSE;
}
