/*
 * Converts between disc device paths and device-id texts. The lookups are left to the
 * platform_devid functions, whose errno values are turned into the enum's codes here.
 * qzm_devid_error gives the text for such a code.
 */
#include "qzmlib/devid.h"

#include "platform_devid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

qzm_devid_error_t get_devid_from_name(const char *name, char **id_str)
{
    if (name == nullptr)
        return e_nulldevice;
    // O_NONBLOCK keeps the open from waiting for the device to become ready.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return e_open;
    int r = platform_devid_of_fd(fd, id_str);
    // close may change errno, which still decides the result below.
    int saved = errno;
    close(fd);
    if (r == 0)
        return e_ok;
    return saved == ENOMEM ? e_malloc : e_notfound;
}

qzm_devid_error_t get_name_from_devid(const char *devid_str, char **name)
{
    if (devid_str == nullptr)
        return e_nulldevice;
    for (const char *dir : {"/dev/rdsk", "/dev/dsk"}) {
        if (platform_devid_to_path(devid_str, dir, name) == 0)
            return e_ok;
        // Other errors let the search go on to the next directory.
        if (errno == ENOMEM)
            return e_malloc;
        if (errno == EINVAL)
            return e_notfound;
    }
    return e_notfound;
}

const char *qzm_devid_error(int error_number)
{
    // Indexed by error code, so the order must follow devid_errors.
    static const char *const texts[] = {
        "OK",
        "device ID not supported by QZM on this system",
        "open() failed",
        "malloc() failed",
        "Disc device or ID not found",
        "Multiple discs have this device ID",
        "Device path is NULL",
    };
    if (error_number < 0 || error_number > 6)
        return "[Unknown error code]";
    return texts[error_number];
}
