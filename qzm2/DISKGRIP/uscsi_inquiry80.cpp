// Serial-number reads through the user-SCSI request. A reply is trusted only
// as far as the disc filled it: a length byte that claims more than arrived
// must not pull stale buffer bytes into the serial.
#include "uscsi_inquiry80.h"

#include "platform_mhd.h"

#include <cerrno>
#include <cstring>

namespace {

const size_t reply_size = 96;

// Sends a 6-byte INQUIRY for `page` (evpd set when asked) into reply;
// returns the bytes received, -1 with errno on failure.
long inquiry(int fd, bool evpd, unsigned char page, unsigned char *reply)
{
    char cdb[6] = {0x12, static_cast<char>(evpd ? 1 : 0), static_cast<char>(page), 0,
                   static_cast<char>(reply_size), 0};
    memset(reply, 0, reply_size);
    size_t received = 0;
    if (uscsi_read_command(fd, cdb, reply, reply_size, &received, nullptr) != 0)
        return -1;
    return static_cast<long>(received);
}

}  // namespace

extern "C" int uscsi_read_command(int fd, const char cdb[6], unsigned char *reply, size_t length, size_t *received,
                                  int *status)
{
    struct uscsi_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.uscsi_flags = USCSI_READ | USCSI_ISOLATE | USCSI_DIAGNOSE;
    cmd.uscsi_cdb = const_cast<char *>(cdb);
    cmd.uscsi_cdblen = 6;
    cmd.uscsi_bufaddr = reinterpret_cast<char *>(reply);
    cmd.uscsi_buflen = length;
    int rc = mhd_ioctl(fd, USCSICMD, &cmd);
    if (status != nullptr)
        *status = cmd.uscsi_status;
    if (received != nullptr)
        *received = length - (cmd.uscsi_resid > length ? length : cmd.uscsi_resid);
    return rc;
}

extern "C" int uscsi_vpd_lists_page80(const unsigned char *reply, size_t received)
{
    if (received < 4 || reply[1] != 0x00)
        return -1;
    for (size_t i = 4; i < 4 + static_cast<size_t>(reply[3]) && i < received; ++i)
        if (reply[i] == 0x80)
            return 1;
    return 0;
}

extern "C" int uscsi_vpd80_serial(const unsigned char *reply, size_t received, const unsigned char **serial,
                                  size_t *length)
{
    if (received < 4 || reply[1] != 0x80)
        return -1;
    size_t n = reply[3];
    if (n > received - 4)
        n = received - 4;
    *serial = reply + 4;
    *length = n;
    return 0;
}

extern "C" int uscsi_inquiry80(char *buf, size_t *size, int fd)
{
    unsigned char reply[reply_size];
    long received = inquiry(fd, true, 0x00, reply);
    if (received < 0 || uscsi_vpd_lists_page80(reply, static_cast<size_t>(received)) != 1) {
        errno = ENOTTY;
        return -1;
    }
    received = inquiry(fd, true, 0x80, reply);
    if (received < 0)
        return -1;
    const unsigned char *serial = nullptr;
    size_t length = 0;
    if (uscsi_vpd80_serial(reply, static_cast<size_t>(received), &serial, &length) != 0) {
        errno = ENOTTY;
        return -1;
    }
    if (*size < length)
        return -1;
    *size = length;
    memcpy(buf, serial, length);
    return reply[0] & 0x1f;
}

extern "C" int uscsi_inquiry_serial(char *buf, size_t *size, int fd)
{
    unsigned char reply[reply_size];
    long received = inquiry(fd, false, 0x00, reply);
    if (received < 0)
        return -1;
    size_t n = *size < 8 ? *size : 8;
    // Bytes the disc did not send are not serial bytes.
    if (received < 36)
        n = 0;
    else if (static_cast<size_t>(received) - 36 < n)
        n = static_cast<size_t>(received) - 36;
    *size = n;
    memcpy(buf, reply + 36, n);
    return 0;
}
