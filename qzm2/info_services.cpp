// Service and heartbeat records. Clients read these fields by position, so
// the field order and the "-" placeholders are a contract with them.
#include "info_services.h"

#include <arpa/inet.h>
#include <cstring>

#include "config.h"
#include "heartbeat.h"
#include "heartbeat_daemon.h"
#include "info_records.h"
#include "qzmlib/state_names.h"
#include "qzmlib/textparse.h"

namespace {

// Turns the configured links, the local instances and the services into record lines, each writer
// appending at the position it gets and returning the next. Link configuration and service lines
// are written piece by piece and may be cut midway, while link states and the long instance lines
// are built in a local array first and copied only when they fit. info_G puts
// heartbeat_print_config into lines, info_H runs three link lists through heartbeat_status_whole,
// and info_S and info_T share service_lines. The data comes from the global config, which must
// stay unchanged during the walk.
const char *machine_name_or_dash(const st_machine *m)
{
    return m && !m->name.empty() ? m->name.c_str() : "-";
}

// The address a local net link sends to, as resolved at start-up; else the
// configured text when it is a numeric address; else null.
bool local_net_address(const net_heartbeat *net, char *text, size_t size)
{
    // In both families a resolved address counts only when its family is set and it is not the
    // all-zero address. Otherwise the configured text is tried; inet_pton takes numeric addresses
    // only, so a host name gives false without a lookup.
    if (net->address_family == AF_INET6) {
        in6_addr a6;
        if (net->saddr6.sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&net->saddr6.sin6_addr))
            return inet_ntop(AF_INET6, &net->saddr6.sin6_addr, text, static_cast<socklen_t>(size)) != nullptr;
        // Parsing and printing again gives the standard form: "2001:DB8:0:0:0:0:0:1" comes out as
        // "2001:db8::1".
        if (inet_pton(AF_INET6, net->remote_netname.c_str(), &a6) == 1)
            return inet_ntop(AF_INET6, &a6, text, static_cast<socklen_t>(size)) != nullptr;
        return false;
    }
    in_addr a4;
    if (net->sin.sin_family == AF_INET && net->sin.sin_addr.s_addr != 0)
        return inet_ntop(AF_INET, &net->sin.sin_addr, text, static_cast<socklen_t>(size)) != nullptr;
    if (inet_pton(AF_INET, net->remote_netname.c_str(), &a4) == 1)
        return inet_ntop(AF_INET, &a4, text, static_cast<socklen_t>(size)) != nullptr;
    return false;
}

}  // namespace

char *heartbeat_print_config(const heartbeat *hb, char *buff, char *end, int full)
{
    const st_machine *dest = const_cast<heartbeat *>(hb)->dest_machine();
    buff = info_printf(buff, end, "%u %s %s", (unsigned)hb->id, hb->hb_type_name(),
                       machine_name_or_dash(hb->source_machine()));
    // Without `full` this field is missing altogether, which moves the later ones one place to the
    // left. A destination that is no known machine is shown by its configured remote name.
    if (full)
        buff = info_printf(buff, end, " %s", dest ? machine_name_or_dash(dest) : hb->remote_name.c_str());
    if (auto *net = dynamic_cast<const net_heartbeat *>(hb)) {
        const char *target = !net->remote_netname.empty() ? net->remote_netname.c_str()
                             : dest && !dest->address_string.empty() ? dest->address_string.c_str()
                                                                      : "<Null>";
        buff = info_printf(buff, end, " %s", target);
        char address[INET6_ADDRSTRLEN] = "";
        // config.machine is tested first because a link without a source would otherwise equal a
        // null local machine and pass as local. For links of other nodes the address field is "-".
        bool local = config.machine && hb->source_machine() == config.machine &&
                     local_net_address(net, address, sizeof address);
        bool v6 = net->address_family == AF_INET6;
        if (!local)
            buff = info_printf(buff, end, " -");
        else
            buff = info_printf(buff, end, v6 ? " [%s]" : " %s", address);
        // The via address applies to IPv4 links only. The other branch writes two dashes, so both
        // cases fill two fields.
        if (!v6 && net->via_address) {
            char via[INET_ADDRSTRLEN] = "-";
            inet_ntop(AF_INET, &net->via_address->sockaddr().sin_addr, via, sizeof via);
            buff = info_printf(buff, end, " %s:%d %s", net->via_address->ustring(), net->via_address->port(), via);
        } else {
            buff = info_printf(buff, end, " - -");
        }
    } else if (auto *disc = dynamic_cast<const disc_heartbeat *>(hb)) {
        buff = info_printf(buff, end, " %s:%lld,%s:%lld (%d %d %d)", disc->dsk_r.c_str(),
                           (long long)disc->dsk_r_block, disc->dsk_w.c_str(), (long long)disc->dsk_w_block,
                           disc->io_backoff[0], disc->io_backoff[1], disc->io_backoff[2]);
    } else if (auto *serial = dynamic_cast<const serial_heartbeat *>(hb)) {
        buff = info_printf(buff, end, " %s", serial->device_name.c_str());
    }
    // A link of another kind ends here with just the common fields.
    return buff;
}

char *heartbeat_status_whole(const heartbeat *hb, char *buff, char *end)
{
    char line[160];
    char *e = heartbeat_print_status(hb, line, line + sizeof line);
    size_t len = static_cast<size_t>(e - line);
    // The NUL needs room too: a line of 20 characters takes 21 free bytes, and with exactly 20
    // left `end` is returned and the buffer stays untouched. A line that fills the local array
    // counts as cut as well.
    if (buff >= end || e >= line + sizeof line || static_cast<size_t>(end - buff) <= len)
        return end;
    memcpy(buff, line, len + 1);
    return buff + len;
}

char *info_G(char *buff, char *end)
{
    // The list may have null entries, which give no line.
    for (const heartbeat *hb : config.heartbeat) {
        if (!hb)
            continue;
        buff = info_printf(buff, end, "G ");
        buff = heartbeat_print_config(hb, buff, end, 1);
        buff = info_printf(buff, end, "\n");
        if (buff >= end)
            return end;
    }
    return buff;
}

// A template, because a vector of pointers to a derived link type does not convert to a vector of
// heartbeat pointers.
template <class T>
static char *hb_state_list(char *buff, char *end, const std::vector<T *> &list)
{
    for (const T *hb : list) {
        if (buff >= end)
            return end;
        buff = heartbeat_status_whole(hb, buff, end);
    }
    return buff;
}

char *info_H(char *buff, char *end)
{
    // Once a line does not fit, the position is `end` and the remaining lists stop at their first
    // test, so a shorter line further on is not squeezed in.
    buff = hb_state_list(buff, end, config.net_beat_in);
    buff = hb_state_list(buff, end, config.serial_beat_in);
    return hb_state_list(buff, end, config.disc_beat_in);
}

char *info_I(int form, char *buff, char *end)
{
    if (!config.machine)
        return buff;
    for (const st_instance *inst : config.machine->instances) {
        if (buff >= end)
            return end;
        // The short form goes straight into the buffer and can be cut in mid-line; the other form
        // is copied whole or not at all.
        if (form == 2) {
            const service_status &s = inst->status;
            buff = info_printf(buff, end, "I %d %d %d %d %d %d %d\n", (int)inst->service->service_number,
                               (int)s.state(), (int)s.priority(), s.unblocked() ? 1 : 0, s.controlunblocked() ? 1 : 0,
                               (int)inst->initimeout, (int)inst->runtimeout);
        } else {
            // print_status writes the line only whole.
            char line[512];
            char *e = inst->print_status(line, line + sizeof line);
            size_t len = static_cast<size_t>(e - line);
            // The test at the head of the loop has made sure that buff is below `end`, so the
            // difference is positive and the cast keeps its value.
            if (e >= line + sizeof line || static_cast<size_t>(end - buff) <= len)
                return end;
            memcpy(buff, line, len + 1);
            buff += len;
        }
    }
    return buff;
}

static char *service_lines(char *buff, char *end, bool with_netmask)
{
    // service_count bounds the table, and null slots inside it are skipped.
    for (int i = 0; i < config.service_count; ++i) {
        const st_service *svc = config.service[i];
        if (!svc)
            continue;
        if (buff >= end)
            return end;
        // S and T lines differ in the letter and in the netmask field that T puts between floating
        // name and description.
        buff = info_printf(buff, end, "%c %u %s %s", with_netmask ? 'T' : 'S', (unsigned)svc->service_number,
                           svc->name.c_str(), svc->floatname.empty() ? "-" : svc->floatname.c_str());
        if (with_netmask)
            buff = info_printf(buff, end, " %s", svc->netmask && !svc->netmask->empty() ? svc->netmask->c_str() : "-");
        buff = info_printf(buff, end, " ");
        buff = quote(buff, end, svc->description.c_str());
        // Each instance adds exactly four fields, with "-" for a missing machine or device, so a
        // client can read the rest of the line after the description in groups of four.
        for (const st_instance *inst : svc->instances)
            buff = info_printf(buff, end, " %s %s %d %d", inst->machine ? inst->machine->name.c_str() : "-",
                               inst->ipdev.empty() ? "-" : inst->ipdev.c_str(), (int)inst->initimeout,
                               (int)inst->runtimeout);
        buff = info_printf(buff, end, "\n");
    }
    return buff;
}

char *info_S(char *buff, char *end)
{
    return service_lines(buff, end, false);
}

char *info_T(char *buff, char *end)
{
    return service_lines(buff, end, true);
}
