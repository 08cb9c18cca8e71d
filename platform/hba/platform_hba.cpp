// Adapters and ports from the platform state folder's file.
#include "platform_hba.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_devid.h"

namespace {
// One line of the state file. A port that is not readable keeps its place in the adapter's list,
// so the indexes of the ports after it do not shift.
struct port {
    bool readable = true;
    HBA_PORTATTRIBUTES attributes{};
};
struct adapter {
    std::string name;
    std::vector<port> ports;
};
// Shared by all calls below without a lock. Handles and name indexes are positions in this vector,
// so a reread can change what they refer to: take the count first, then names and handles.
std::vector<adapter> adapters;
bool loaded = false;

// Turns a state word or a decimal number into a port-state number. The empty entry at 0 makes each
// word's position equal its HBA_PORTSTATE_ value: "online" gives 2, "3" gives 3, and "3x" gives -1
// because text is left after the digits.
int state_number(const char *word)
{
    static const char *const names[] = {"", "unknown", "online", "offline", "bypassed", "diagnostics",
                                        "linkdown", "error", "loopback"};
    for (int i = 1; i <= 8; ++i)
        if (strcmp(word, names[i]) == 0)
            return i;
    char *end;
    long value = strtol(word, &end, 10);
    return *end == '\0' && end != word ? static_cast<int>(value) : -1;
}

bool parse_wwn(const char *text, HBA_WWN *wwn)
{
    // The length is checked first, so the loop can take eight pairs without running past the end.
    // Text starting "21" puts 0x21 into wwn[0], keeping the bytes in written order.
    if (strlen(text) != 16)
        return false;
    for (int i = 0; i < 8; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end;
        unsigned long byte = strtoul(pair, &end, 16);
        if (*end != '\0')
            return false;
        wwn->wwn[i] = static_cast<uint8_t>(byte);
    }
    return true;
}
} // namespace

// Reads the state file into `adapters`.
static HBA_STATUS read_state()
{
    // Cleared before the file is opened, so a file that has been removed leaves no adapters from
    // an earlier read.
    adapters.clear();
    std::string path = std::string(platform_state_dir()) + "/fc-target-ports";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return errno == ENOENT ? HBA_STATUS_OK : HBA_STATUS_ERROR;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (char *hash = strchr(line, '#'))
            *hash = '\0';
        char name[256], state[32], wwn[64], symbolic[256] = "";
        // Each width is one less than its buffer, leaving room for the NUL. Blank and comment-only
        // lines yield fewer than three fields and are skipped; a line without a symbolic name
        // keeps the empty default.
        int fields = sscanf(line, "%255s %31s %63s %255s", name, state, wwn, symbolic);
        if (fields < 3)
            continue;
        port p;
        if (strcmp(state, "unreadable") == 0)
            p.readable = false;
        else {
            int number = state_number(state);
            // An unknown word or a negative number drops the whole line, and with it the adapter
            // if it has no other valid line.
            if (number < 0)
                continue;
            p.attributes.PortState = static_cast<HBA_PORTSTATE>(number);
        }
        if (!parse_wwn(wwn, &p.attributes.PortWWN))
            continue;
        snprintf(p.attributes.PortSymbolicName, sizeof p.attributes.PortSymbolicName, "%s", symbolic);
        // The pointer is looked up anew for each line, since push_back may move the adapters to
        // other memory.
        adapter *owner = nullptr;
        for (adapter &a : adapters)
            if (a.name == name)
                owner = &a;
        if (owner == nullptr) {
            adapters.push_back(adapter{name, {}});
            owner = &adapters.back();
        }
        owner->ports.push_back(p);
    }
    // The error flag has to be read before fclose, which ends the stream's life.
    bool failed = ferror(f) != 0;
    fclose(f);
    return failed ? HBA_STATUS_ERROR : HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBA_LoadLibrary(void)
{
    // Set whatever the read returns, so after a failed read a later count can still try the file
    // again.
    loaded = true;
    return read_state();
}

extern "C" HBA_STATUS HBA_FreeLibrary(void)
{
    adapters.clear();
    loaded = false;
    return HBA_STATUS_OK;
}

// The adapters as they are now: the count is taken from a fresh read, and
// the calls that follow answer from it.
extern "C" HBA_UINT32 Sun_HBA_GetNumberOfTgtAdapters(void)
{
    if (!loaded)
        return 0;
    read_state();
    return static_cast<HBA_UINT32>(adapters.size());
}

extern "C" HBA_STATUS Sun_HBA_GetTgtAdapterName(HBA_UINT32 index, char *name)
{
    if (name == nullptr)
        return HBA_STATUS_ERROR_ARG;
    if (!loaded || index >= adapters.size())
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    snprintf(name, 256, "%s", adapters[index].name.c_str());
    return HBA_STATUS_OK;
}

// Handles are the adapter's index plus one, so 0 stays "failed".
extern "C" HBA_HANDLE Sun_HBA_OpenTgtAdapter(char *name)
{
    if (!loaded || name == nullptr)
        return 0;
    for (size_t i = 0; i < adapters.size(); ++i)
        if (adapters[i].name == name)
            return static_cast<HBA_HANDLE>(i + 1);
    return 0;
}

// Undoes the plus one of the open call: handle 1 is adapters[0]. The returned pointer holds only
// until the vector is next reread or cleared.
static adapter *by_handle(HBA_HANDLE handle)
{
    if (!loaded || handle == 0 || handle > adapters.size())
        return nullptr;
    return &adapters[handle - 1];
}

extern "C" HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES *attributes)
{
    adapter *a = by_handle(handle);
    if (a == nullptr)
        return HBA_STATUS_ERROR_INVALID_HANDLE;
    if (attributes == nullptr)
        return HBA_STATUS_ERROR_ARG;
    memset(attributes, 0, sizeof *attributes);
    snprintf(attributes->Model, sizeof attributes->Model, "%s", a->name.c_str());
    // Unreadable ports are counted too, so a caller walking 0 to NumberOfPorts - 1 reaches them
    // and gets HBA_STATUS_ERROR_UNAVAILABLE instead of an illegal index.
    attributes->NumberOfPorts = static_cast<HBA_UINT32>(a->ports.size());
    return HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 index,
                                                   HBA_PORTATTRIBUTES *attributes)
{
    adapter *a = by_handle(handle);
    if (a == nullptr)
        return HBA_STATUS_ERROR_INVALID_HANDLE;
    if (attributes == nullptr)
        return HBA_STATUS_ERROR_ARG;
    if (index >= a->ports.size())
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    if (!a->ports[index].readable)
        return HBA_STATUS_ERROR_UNAVAILABLE;
    *attributes = a->ports[index].attributes;
    return HBA_STATUS_OK;
}

// A handle is only a number and owns nothing, so there is nothing to release.
extern "C" void HBA_CloseAdapter(HBA_HANDLE) {}
