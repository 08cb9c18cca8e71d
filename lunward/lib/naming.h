// The iSCSI naming authority of the target names this system generates:
// one value for every program.
#ifndef LUNWARD_LIB_NAMING_H
#define LUNWARD_LIB_NAMING_H

#define LUNWARD_ISCSI_NAMING_AUTHORITY "iqn.2026-01.example.vnq"

#endif
