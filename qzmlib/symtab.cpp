/*
 * Finds a symbol by walking one global list from its head and appends a fresh entry when none
 * matches; the two public lookups differ only in the comparison they pass in.
 */
#include "qzmlib/symtab.h"

#include "qzmlib/process.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

dlist<st_symtab *> symtab;

static st_symtab *find_or_add(const char *name, int (*same)(const char *, const char *))
{
    for (vlist::node *n = symtab.head; n != nullptr; n = n->next) {
        auto *e = static_cast<st_symtab *>(n->item);
        // Of "node1" and "NODE1", lookup_ncase returns whichever was appended first.
        if (same(e->name, name) == 0)
            return e;
    }
    auto *e = static_cast<st_symtab *>(malloc(sizeof(st_symtab)));
    if (e == nullptr || (e->name = strdup(name)) == nullptr)
        nomem(__FILE__, __LINE__);
    e->value = nullptr;
    e->type = s_unknown;
    symtab.dlist_append(e);
    return e;
}

st_symtab *lookup(const char *name) { return find_or_add(name, strcmp); }
st_symtab *lookup_ncase(const char *name) { return find_or_add(name, strcasecmp); }
