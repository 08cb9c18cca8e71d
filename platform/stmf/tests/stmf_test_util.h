// Small helpers of the STMF stand-in's tests.
#pragma once

#include "stmf.h"

#include <cstdio>
#include <cstring>
#include <string>

// Gives the value, or the failure code in angle brackets, so that a failed comparison shows the
// code: a return of 5 reads as "<5>". The optional rc gets the code on success too.
inline std::string prop_of(luResource r, uint32_t prop, int *rc = nullptr)
{
    char value[256] = "";
    size_t size = sizeof value;
    int got = stmfGetLuProp(r, prop, value, &size);
    if (rc)
        *rc = got;
    return got == 0 ? value : "<" + std::to_string(got) + ">";
}

// Each step runs only when those before it returned 0, so the first failure is the code returned.
// The resource is freed on either outcome.
inline int create_lu(const std::string &file, stmfGuid *guid, const char *size = nullptr)
{
    luResource r = nullptr;
    int rc = stmfCreateLuResource(STMF_DISK, &r);
    if (rc == 0 && size)
        rc = stmfSetLuProp(r, STMF_LU_PROP_SIZE, size);
    if (rc == 0)
        rc = stmfSetLuProp(r, STMF_LU_PROP_FILENAME, file.c_str());
    if (rc == 0)
        rc = stmfCreateLu(r, guid);
    stmfFreeLuResource(r);
    return rc;
}

inline stmfGroupName *group(const char *name)
{
    // One buffer per thread: the next group() call overwrites it, so two results can't be held at
    // once.
    static thread_local stmfGroupName g;
    memset(g, 0, sizeof g);
    strncpy(g, name, sizeof g - 1);
    return &g;
}

// The name may have at most 255 characters, as its length is kept in one byte.
inline stmfDevid devid(const char *name)
{
    stmfDevid d{};
    d.identLength = uint8_t(strlen(name));
    memcpy(d.ident, name, d.identLength);
    return d;
}

// A view entry as given, whatever groups the node has.
inline stmfViewEntry entry(const char *host_group, const char *target_group, int lun = -1, int index = -1)
{
    // Zeroed first, so a negative lun or index leaves its valid flag off and the choice to
    // stmfAddViewEntry.
    stmfViewEntry e{};
    e.allHosts = host_group ? B_FALSE : B_TRUE;
    if (host_group)
        strcpy(e.hostGroup, host_group);
    e.allTargets = target_group ? B_FALSE : B_TRUE;
    if (target_group)
        strcpy(e.targetGroup, target_group);
    if (lun >= 0) {
        e.luNbrValid = B_TRUE;
        // High byte first: 16383 becomes 63 and 255.
        e.luNbr[0] = uint8_t(lun >> 8);
        e.luNbr[1] = uint8_t(lun & 0xFF);
    }
    if (index >= 0) {
        e.veIndexValid = B_TRUE;
        e.veIndex = uint32_t(index);
    }
    return e;
}

// A view entry for groups that the node has: they are made when missing,
// as an operator makes a group before giving it a view.
inline stmfViewEntry view(const char *host_group, const char *target_group, int lun = -1, int index = -1)
{
    stmfGroupName name{};
    if (host_group) {
        snprintf(name, sizeof name, "%s", host_group);
        // The result is ignored because a group that exists already serves as well.
        stmfCreateHostGroup(&name);
    }
    if (target_group) {
        snprintf(name, sizeof name, "%s", target_group);
        stmfCreateTargetGroup(&name);
    }
    return entry(host_group, target_group, lun, index);
}
