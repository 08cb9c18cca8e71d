// Info records of the cluster, the node and its identity, and the info
// requests C and Z. The writers read the request child's copy of the model
// (as it was at the fork) and the live action word; none changes anything.
#include "info_records.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "qzmlib/bstring.h"
#include "qzmlib/state_names.h"
#include "qzmlib/textparse.h"
#include "request_listings.h"
#include "shared_segment.h"
#include "peer_states.h"
#include "state_files.h"
#include "version.h"

// Builds the text replies to info requests. Each record writer appends its lines at the position
// it is given and returns the next one, so calls chain by feeding each result into the following
// call. do_req_info and do_req_requesthandler write the "a" line, walk the request letters and
// send each to its writer. info_printf turns a cut into `end` and gives `end` again for a full
// buffer, so a writer can put out a line in pieces and test once per line. The two handlers
// finally step back one byte when the reply was cut.
char *info_printf(char *buff, char *end, const char *fmt, ...)
{
    // Also keeps the size below from going wrong: a position past the end would turn into a huge
    // unsigned length for vsnprintf.
    if (buff >= end)
        return end;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buff, static_cast<size_t>(end - buff), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its NUL, so equality already means
    // a cut. With 10 bytes left, 9 characters fit and give buff + 9, while 10 characters give
    // `end`.
    if (n < 0 || n >= end - buff) {
        end[-1] = '\0';
        return end;
    }
    return buff + n;
}

char *translate_spaces(char *buff, char *buffend, const char *src, char chr)
{
    char *start = buff;
    char *p = bstrcpy(buff, buffend, src);
    // Only the bytes of this copy are walked, up to the returned position or the NUL, whichever
    // comes first, so blanks written earlier in the buffer stay.
    for (char *q = start; q < p && *q; ++q)
        if (*q == ' ')
            *q = chr;
    return p;
}

static bool is_ipv6(const st_machine *m)
{
    // Any other family, an unset one included, makes the callers print "inet".
    return m->ip_address_u.storage.ss_family == AF_INET6;
}

char *info_C(char *buff, char *end)
{
    // A "-" stands for an empty cluster name or an absent identity, so a client splitting at
    // blanks keeps its field count. The description may be empty because its quotes hold the
    // place. The configuration CRC is the one field in hex.
    return info_printf(buff, end, "C %s %u %u %x %ld %lu %lu %u %lu %d %s \"%s\"\n",
                       config.clustername.empty() ? "-" : config.clustername.c_str(), (unsigned)config.machine_count,
                       (unsigned)config.service_count, (unsigned)config.config_file_crc, (long)config.serial_number,
                       (unsigned long)config.config_file_mtime, (unsigned long)config.config_file_size,
                       (unsigned)config.poll_time, (unsigned long)config.startup_time, config.bootstrap_mode ? 1 : 0,
                       config.clusterident ? config.clusterident->c_str() : "-",
                       config.clusterdesc ? config.clusterdesc->c_str() : "");
}

char *info_N(char *buff, char *end)
{
    for (st_machine *m : config.machines) {
        bool v6 = is_ipv6(m);
        const char *addr = m->address_string.empty() ? "-" : m->address_string.c_str();
        buff = info_printf(buff, end, v6 ? "N %s [%s] %s\n" : "N %s %s %s\n", m->name.c_str(), addr,
                           v6 ? "inet6" : "inet");
        if (buff == end)
            break;
    }
    return buff;
}

char *info_W(char *buff, char *end)
{
    // Lower-cased in a copy, so the configured host name keeps its case. The cast to unsigned char
    // is needed because tolower is undefined for negative char values.
    std::string host = config.real_hostname;
    for (char &c : host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const st_machine *m = config.machine;
    // config.machine may be null here; the record is then still written, with "-" as address and
    // "inet" as family.
    const char *addr = m && !m->address_string.empty() ? m->address_string.c_str() : "-";
    bool v6 = m && is_ipv6(m);
    return info_printf(buff, end, v6 ? "W %s %s - [%s] %s\n" : "W %s %s - %s %s\n",
                       config.machinename.empty() ? "-" : config.machinename.c_str(), host.empty() ? "-" : host.c_str(),
                       addr, v6 ? "inet6" : "inet");
}

char *info_R(char *buff, char *end)
{
    // Release, date and patch have their blanks turned into '-' so that each stays one field; the
    // two quoted fields go through quote instead. Without a configured release_version the
    // built-in release appears a second time, quoted.
    buff = info_printf(buff, end, "R ");
    buff = translate_spaces(buff, end, qzm_release, '-');
    buff = info_printf(buff, end, " ");
    buff = translate_spaces(buff, end, qzm_reldate, '-');
    buff = info_printf(buff, end, " ");
    buff = quote(buff, end, config.release_version ? config.release_version->c_str() : qzm_release);
    buff = info_printf(buff, end, " p");
    buff = translate_spaces(buff, end, qzm_patch, '-');
    buff = info_printf(buff, end, " ");
    buff = quote(buff, end, qzm_pkg_version);
    return info_printf(buff, end, "\n");
}

char *info_F(char *buff, char *end)
{
    // Read once, so that the S and H flags come from the same value of the live word even if it
    // changes meanwhile.
    unsigned action = action_word_get();
    return info_printf(buff, end, "F C=%d E=%d R=0 S=%d H=%d\n", service_starts_inhibited() ? 1 : 0,
                       config.net_cipher ? 1 : 0, (action & QZM_ACTION_STOP) ? 1 : 0,
                       (action & QZM_ACTION_HALTING) ? 1 : 0);
}

char *info_A(char *buff, char *end)
{
    for (int slot = 0; slot < 74; ++slot) {
        const char *text = config.aux_strings[slot];
        if (text[0] == '\0')
            continue;
        // The printed number is the slot less 10, so slot 0 appears as -10 and slot 73 as 63. At
        // most 127 characters of the text are written.
        buff = info_printf(buff, end, "A %d %.127s\n", slot - 10, text);
        if (buff >= end)
            return end;
    }
    return buff;
}

char *info_B(char *buff, char *end)
{
    if (!config.machine)
        return buff;
    for (const st_instance *inst : config.machine->instances) {
        buff = info_printf(buff, end, "B %u %d", (unsigned)inst->service->service_number, inst->is_runnable() ? 1 : 0);
        // The local instance is not left out of this loop, so this node's own name appears too
        // when it is runnable. A line may read "B 3 1 alpha beta"; with no runnable instance it
        // ends after the flag.
        for (const st_instance *other : inst->service->instances)
            if (other->is_runnable() && other->machine)
                buff = info_printf(buff, end, " %s", other->machine->name.c_str());
        buff = info_printf(buff, end, "\n");
        if (buff >= end)
            return end;
    }
    return buff;
}

static const char *address_type_text(int type)
{
    // Values other than 0, 4 and 6 come out in brackets, so a client can tell them from a plain 0.
    switch (type) {
    case 4: return "inet";
    case 6: return "inet6";
    case 0: return "unknown";
    default: return "[unknown]";
    }
}

char *info_P(char *buff, char *end)
{
    for (const st_machine *m : config.machines) {
        for (const st_instance *inst : m->instances) {
            for (const extra_interface *dev = inst->extra_ip_devices; dev; dev = dev->next_link) {
                buff = info_printf(buff, end, "P %s %u %s", m->name.c_str(), (unsigned)inst->service->service_number,
                                   dev->ifname.c_str());
                for (const extra_address *a = dev->address_list; a; a = a->next_link)
                    buff = info_printf(buff, end, "  %s %s %s", address_type_text(a->address_type), a->address.c_str(),
                                       a->netmask && !a->netmask->empty() ? a->netmask->c_str() : "-");
                buff = info_printf(buff, end, "\n");
                if (buff >= end)
                    return end;
            }
        }
    }
    return buff;
}

char *info_O(char *buff, char *end)
{
    for (const std::string &option : config.cluster_options) {
        buff = info_printf(buff, end, "O %s\n", option.c_str());
        if (buff >= end)
            return end;
    }
    return buff;
}

static char *mount_check_line(char *buff, char *end, char kind, unsigned service, const char *mountpoint)
{
    char quoted[2051];
    // The result of quote is not looked at, so a mount point too long for the local array shortens
    // this field without marking the record as cut.
    quote(quoted, quoted + sizeof quoted, mountpoint);
    return info_printf(buff, end, "L %c %u %s\n", kind, service, quoted);
}

char *info_L(char *buff, char *end)
{
    if (!config.machine)
        return buff;
    for (const st_instance *inst : config.machine->instances) {
        unsigned service = inst->service->service_number;
        // A null pointer means there is no failure to report. One instance can give both an M and
        // a U line, M first.
        if (inst->mount_check_failed)
            buff = mount_check_line(buff, end, 'M', service, inst->mount_check_failed);
        if (inst->umount_check_failed)
            buff = mount_check_line(buff, end, 'U', service, inst->umount_check_failed);
        if (buff >= end)
            return end;
    }
    return buff;
}

static char *monitor_line(char *buff, char *end, char kind, unsigned service, const save_string *trace)
{
    // The trace follows the service number with no blank between, so any separator has to come
    // from the trace itself. A missing or empty trace leaves just "M R 5".
    const char *text = trace && trace->get() ? trace->get() : "";
    return info_printf(buff, end, "M %c %u%s\n", kind, service, text);
}

char *info_M(char *buff, char *end)
{
    if (!config.machine)
        return buff;
    for (const st_instance *inst : config.machine->instances) {
        unsigned service = inst->service->service_number;
        // The expression decides whether there is a line, not the trace, so a configured monitor
        // without a trace yet still shows up.
        if (inst->run_monitor_exp)
            buff = monitor_line(buff, end, 'R', service, inst->run_monitor_string_p);
        if (inst->start_monitor_exp)
            buff = monitor_line(buff, end, 'S', service, inst->start_monitor_string_p);
        if (buff >= end)
            return end;
    }
    return buff;
}

char *info_Y(char *buff, char *end)
{
    if (!config.machine)
        return buff;
    for (const st_instance *inst : config.machine->instances) {
        for (const name_value_pair *pair = inst->setenv; pair; pair = pair->next()) {
            buff = info_printf(buff, end, "Y %u %s \"%s\"\n", (unsigned)inst->service->service_number, pair->name(),
                               pair->value());
            if (buff >= end)
                return end;
        }
    }
    return buff;
}

// The services left running here, unmonitored, by a roll-out that dropped
// them: "U <service> <state>", so that a client can report them.
char *info_U(char *buff, char *end)
{
    for (const auto &[name, state] : left_running_services()) {
        buff = info_printf(buff, end, "U %s %s\n", name.c_str(), service_state_name(state));
        if (buff >= end)
            return end;
    }
    return buff;
}

static char *info_letter(char letter, char *p, char *end)
{
    // The '?' answer is a fixed string and is not derived from the cases, so a new letter does not
    // appear in it by itself.
    switch (letter) {
    case '?': return info_printf(p, end, "? ABCFGHILMNOPRSTWY\n");
    case 'A': return info_A(p, end);
    case 'B': return info_B(p, end);
    case 'C': return info_C(p, end);
    case 'F': return info_F(p, end);
    case 'G': return info_G(p, end);
    case 'H': return info_H(p, end);
    case 'I': return info_I(p, end);
    case 'L': return info_L(p, end);
    case 'M': return info_M(p, end);
    case 'N': return info_N(p, end);
    case 'O': return info_O(p, end);
    case 'P': return info_P(p, end);
    case 'R': return info_R(p, end);
    case 'S': return info_S(p, end);
    case 'T': return info_T(p, end);
    case 'U': return info_U(p, end);
    case 'W': return info_W(p, end);
    case 'Y': return info_Y(p, end);
    default:
        // With one or two bytes left an unknown letter writes nothing and leaves the position
        // where it was, so it does not count as an overrun.
        if (end - p > 2)
            return info_printf(p, end, "X %c\n", letter);
        return p;
    }
}

// The text after the request letter, cut at its first CR and newline.
static char *letters_of(const char *inbuf)
{
    char *copy = strdup(inbuf + 1);
    if (copy)
        copy[strcspn(copy, "\r\n")] = '\0';
    return copy;
}

int do_req_info(char *inbuf, char *outbuf, char *buffend)
{
    // Copied before anything is written: when outbuf is inbuf, the "a" line would overwrite the
    // letters still to be read.
    char *letters = letters_of(inbuf);
    if (!letters) {
        outbuf[0] = 'd';
        return 1;
    }
    char *p = bstrcpy(outbuf, buffend, "a\n");
    // An overrun does not end the loop. The position is pinned to buffend, so each later non-blank
    // letter logs an overrun as well.
    for (const char *c = letters; *c; ++c) {
        if (*c == ' ')
            continue;
        p = info_letter(*c, p, buffend);
        if (p >= buffend) {
            p = buffend;
            debug(0, "Buffer overrun handling info_%c request", *c);
        }
    }
    free(letters);
    // A cut record leaves its NUL in the last byte: it is not part of the reply.
    if (p >= buffend)
        p = buffend - 1;
    return static_cast<int>(p - outbuf);
}

int do_req_requesthandler(char *inbuf, char *outbuf, char *outbuffend)
{
    static const char handshake[] = " QZMCP 2.2\r\n";
    char *copy = strdup(inbuf + 1);
    if (copy)
        debug(5, "req_requesthandler(%s)", copy);
    // The array size counts the NUL, hence the 1 taken off: 12 characters are compared and the
    // letters start at copy + 12. letters_of cannot be used here, since it would cut the text at
    // the CR inside the handshake.
    if (!copy || strncmp(copy, handshake, sizeof handshake - 1) != 0) {
        free(copy);
        outbuf[0] = 'd';
        return 1;
    }
    char *p = bstrcpy(outbuf, outbuffend, "a\n");
    // No test for a full buffer is needed inside the loop, because a position at the end stays
    // there through the remaining letters.
    for (const char *c = copy + sizeof handshake - 1; *c && *c != '\n'; ++c) {
        switch (*c) {
        case ' ': break;
        case '?': p = info_printf(p, outbuffend, "? CIN\n"); break;
        case 'C': p = info_C(p, outbuffend); break;
        case 'N': p = info_N(p, outbuffend); break;
        case 'I': p = info_I(2, p, outbuffend); break;
        case 'S': p = getconf_text(p, outbuffend, true); break;
        default: p = info_printf(p, outbuffend, "X %c\n", *c); break;
        }
    }
    free(copy);
    if (p >= outbuffend)
        p = outbuffend - 1;
    return static_cast<int>(p - outbuf);
}
