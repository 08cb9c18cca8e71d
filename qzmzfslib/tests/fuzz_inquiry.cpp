// Fills the inquiry record from any bytes a disc may answer: every string
// must stay inside its buffer, end in a zero byte, hold exactly the field's
// leading bytes up to a zero byte, and lose only its trailing blanks.
#include "qzm_zfslib.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > QZM_INQUIRY_LEN)
        size = QZM_INQUIRY_LEN;
    py_uscsi_info_t *info = qzm_uscsi_inquiry("/nonexistent/qzm-fuzz-disc");
    qzm_fill_inquiry(info, data, size);
    if (size == 0)
        return 0;
    const struct {
        const char *text;
        size_t offset, width;
    } fields[] = {{info->vendor, 8, 8}, {info->product, 16, 16}, {info->revision, 32, 4}, {info->serial_no, 36, 12}};
    for (const auto &f : fields) {
        size_t n = strlen(f.text);
        if (n > f.width || (n > 0 && f.text[n - 1] == ' '))
            abort();
        if (n > 0 && (f.offset + n > size || memcmp(f.text, data + f.offset, n) != 0))
            abort();
        // what was dropped is blanks only, up to the field's end or a zero byte
        for (size_t i = n; i < f.width && f.offset + i < size && data[f.offset + i] != 0; i++)
            if (data[f.offset + i] != ' ')
                abort();
    }
    if (((data[0] & 0x1f) < 18) != (info->device_type != nullptr))
        abort();
    return 0;
}
