// The configuration's symbol list: machine, service and tag names with the
// record each stands for. Entries are never removed.
#ifndef QZMLIB_SYMTAB_H
#define QZMLIB_SYMTAB_H

#include "qzmlib/vlist.h"

enum symbol_type {
    s_unknown = 0,
    s_machine = 1,
    s_service = 2,
    s_deleted = 3,
    s_tag = 4,
};

struct st_symtab {
    char *name;        // an owned copy
    void *value;       // the machine or service record
    symbol_type type;
};

extern dlist<st_symtab *> symtab;

// The first entry named exactly `name`; when there is none, a new entry
// (s_unknown, no value) is appended and returned: never null. The list's
// iteration cursor is not moved.
st_symtab *lookup(const char *name);
// The same with names compared regardless of letter case.
st_symtab *lookup_ncase(const char *name);

#endif
