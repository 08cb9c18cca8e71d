// SCSI names (iqn., eui., wwn.) checked, normalised and turned into the
// STMF device identifier.
#ifndef LUNWARD_LIB_SCSI_NAME_H
#define LUNWARD_LIB_SCSI_NAME_H

#include <string>

#include "stmf.h"

// 0 or EINVAL; normalises name in place (iqn. lower case, hex upper case).
int lunward_check_scsi_name_string(char *name, stmfDevid *devid);

// The identifier's characters as a text (they carry no terminator).
inline std::string lunward_devid_text(const stmfDevid &devid)
{
    return std::string(reinterpret_cast<const char *>(devid.ident), devid.identLength);
}

#endif
