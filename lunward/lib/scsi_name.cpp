/*
 * Checks a name by its prefix, folds it in place to one spelling and copies its characters into a
 * zeroed device identifier, which stays untouched when the name fails.
 */
#include "lunward/lib/scsi_name.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lunward/lib/utils.h"

int lunward_check_scsi_name_string(char *name, stmfDevid *devid)
{
    size_t length = strlen(name);
    if (strncmp(name, "iqn.", 4) == 0) {
        if (length > 223)
            return EINVAL;
        // Case is folded before the check, so a name refused below is already altered.
        for (char *p = name; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        if (lunward_check_iscsi_name(name + 4) != 0)
            return EINVAL;
    } else {
        if ((strncmp(name, "eui.", 4) != 0 && strncmp(name, "wwn.", 4) != 0) || length != 4 + 16)
            return EINVAL;
        if (lunward_check_hex_upper(name + 4) != 0)
            return EINVAL;
    }
    memset(devid, 0, sizeof *devid);
    devid->identLength = static_cast<uint8_t>(length);
    memcpy(devid->ident, name, length);
    return 0;
}
