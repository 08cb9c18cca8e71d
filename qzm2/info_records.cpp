// Info records needed by the cluster discovery reply (C and N). The other
// letters and the request handlers come with the request protocol work.
#include "info_records.h"

#include <cstdarg>
#include <cstdio>
#include <sys/socket.h>

#include "config.h"
#include "model.h"

// printf into [buff, end) under the bounded-writer rule: the position of the
// terminating NUL when the text fitted, else `end` with the last byte NUL.
static char *bprintf(char *buff, char *end, const char *fmt, ...)
{
    if (buff >= end)
        return end;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buff, static_cast<size_t>(end - buff), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= end - buff) {
        end[-1] = '\0';
        return end;
    }
    return buff + n;
}

char *info_C(char *buff, char *end)
{
    return bprintf(buff, end, "C %s %u %u %x %ld %lu %lu %u %lu %d %s \"%s\"\n",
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
        bool v6 = m->ip_address_u.storage.ss_family == AF_INET6;
        const char *addr = m->address_string.empty() ? "-" : m->address_string.c_str();
        buff = bprintf(buff, end, v6 ? "N %s [%s] %s\n" : "N %s %s %s\n", m->name.c_str(), addr,
                       v6 ? "inet6" : "inet");
        if (buff == end)
            break;
    }
    return buff;
}
