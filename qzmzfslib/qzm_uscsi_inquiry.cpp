// SCSI INQUIRY of one disc with its media size. The result lives in static
// storage: every call overwrites what earlier calls returned.
#include "qzm_zfslib.h"

#include "platform_mhd.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace {

char device_type_buf[32];
// The extra byte in this and the next three buffers holds the NUL of a field that fills its whole
// width.
char vendor_buf[8 + 1];
char product_buf[16 + 1];
char revision_buf[4 + 1];
char serial_buf[12 + 1];
py_uscsi_info_t result;

// Indexed by the device type from the inquiry data, 0x00 to 0x11, so the order must not change.
const char *const device_types[] = {"Direct Access",
                                    "Sequential Access",
                                    "Printer",
                                    "Processor",
                                    "Write-Once/Read-Many",
                                    "Read-Only Direct Access",
                                    "Scanner",
                                    "Optical",
                                    "Changer",
                                    "Communications",
                                    "Unknown-0A",
                                    "Unknown-0B",
                                    "Array Controller",
                                    "Enclosure-Services",
                                    "Simplified-Direct-Access",
                                    "Optical-Card",
                                    "Bridge",
                                    "Object-Storage"};

// Copies a fixed-width field, stopping at a zero byte and dropping trailing
// blanks; bytes past the data received count as absent.
void copy_field(char *out, const unsigned char *data, size_t len, size_t offset, size_t width)
{
    // With 20 bytes received, a field at offset 16 yields at most four characters, and one at
    // offset 36 an empty string.
    size_t n = 0;
    while (n < width && offset + n < len && data[offset + n] != '\0') {
        out[n] = static_cast<char>(data[offset + n]);
        n++;
    }
    while (n > 0 && out[n - 1] == ' ')
        n--;
    out[n] = '\0';
}

// Runs first in every inquiry, so a failed open does not return the strings of the disc before it.
void reset()
{
    for (char *b : {device_type_buf, vendor_buf, product_buf, revision_buf, serial_buf})
        b[0] = '\0';
    // This clears the string pointers too, so they have to be set again afterwards.
    result = {};
    result.device_type = device_type_buf;
    result.vendor = vendor_buf;
    result.product = product_buf;
    result.revision = revision_buf;
    result.serial_no = serial_buf;
}

}  // namespace

extern "C" {

void qzm_fill_inquiry(py_uscsi_info_t *info, const unsigned char *data, size_t len)
{
    if (len == 0)
        return;
    // The type sits in the low five bits: 0x85 gives 5, while 0x7f gives 31, which is past the
    // table and leaves device_type null.
    unsigned type = data[0] & 0x1f;
    if (type < sizeof device_types / sizeof device_types[0]) {
        // The longest name has 24 characters; a new one must stay below the buffer's 32 bytes.
        strcpy(device_type_buf, device_types[type]);
        info->device_type = device_type_buf;
    } else {
        info->device_type = nullptr;
    }
    // These four go to the shared buffers and not through info, which shows them only if its
    // pointers lead there, as reset() arranges for result.
    copy_field(vendor_buf, data, len, 8, 8);
    copy_field(product_buf, data, len, 16, 16);
    copy_field(revision_buf, data, len, 32, 4);
    copy_field(serial_buf, data, len, 36, 12);
}

const py_uscsi_info_t *qzm_uscsi_result_record(void)
{
    return &result;
}

py_uscsi_info_t *qzm_uscsi_inquiry(const char *path)
{
    reset();
    // A standard INQUIRY; byte 4 is the allocation length and must match the size of data, so
    // QZM_INQUIRY_LEN has to fit in one byte.
    unsigned char cdb[6] = {0x12, 0, 0, 0, QZM_INQUIRY_LEN, 0};
    unsigned char data[QZM_INQUIRY_LEN] = {};
    uscsi_cmd cmd = {};
    cmd.uscsi_flags = USCSI_READ | USCSI_ISOLATE | USCSI_DIAGNOSE;
    cmd.uscsi_timeout = 0;
    cmd.uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd.uscsi_cdblen = sizeof cdb;
    cmd.uscsi_bufaddr = reinterpret_cast<char *>(data);
    cmd.uscsi_buflen = sizeof data;
    cmd.uscsi_rqbuf = nullptr;
    cmd.uscsi_rqlen = 0;

    int fd = open(path, O_RDONLY | O_NDELAY);
    if (fd < 0) {
        // The error names are string literals, so callers must neither change nor free them.
        result.errtype = const_cast<char *>("open");
        result.errnum = errno;
        return &result;
    }
    if (mhd_ioctl(fd, USCSICMD, &cmd) != 0) {
        result.errtype = const_cast<char *>("USCSI inquiry ioctl");
        // errno is saved before close(), which could overwrite it.
        result.errnum = errno;
        close(fd);
        return &result;
    }
    dk_minfo_ext media = {};
    // A failure here does not end the call: the sizes stay 0 and the error is noted, but the
    // inquiry strings are still filled in. A set errtype can thus come with valid strings.
    if (mhd_ioctl(fd, DKIOCGMEDIAINFOEXT, &media) != 0) {
        result.errtype = const_cast<char *>("ioctl DKIOCGMEDIAINFOEXT");
        result.errnum = errno;
    } else {
        result.lbsize = media.dki_lbsize;
        result.pbsize = media.dki_pbsize;
        result.lblocks = media.dki_capacity;
    }
    close(fd);
    // uscsi_resid counts the bytes that were not transferred: 96 of 132 leaves 36, enough for the
    // revision but not the serial number. A residue above the buffer size would wrap the
    // subtraction, so it counts as no data.
    qzm_fill_inquiry(&result, data, cmd.uscsi_resid <= sizeof data ? sizeof data - cmd.uscsi_resid : 0);
    return &result;
}

}  // extern "C"
