// SCSI command answers of a simulated disc.
#include "mhd_scsi.h"

#include "platform_mhd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mhd {

namespace {

// Answers INQUIRY and TEST UNIT READY from a disc_state, and ends other opcodes with CHECK.
// scsi_command checks the request, lets a matching fault stand in for the answer, then dispatches
// on the opcode. Inquiry data is built in a local buffer and copied out by reply; ended turns the
// status byte into the 0 or -1 result. The one change made to the state is the count a fault
// spends, reported through changed so that the caller can store it.
const size_t standard_inquiry_length = 96;

// Fixed-width, blank-padded inquiry text field.
void put_field(unsigned char *data, size_t offset, size_t width, const std::string &text)
{
    // Blanks go in first so that a short text stays padded; a longer one is cut at width, and no
    // terminator is written.
    memset(data + offset, ' ', width);
    memcpy(data + offset, text.data(), std::min(width, text.size()));
}

int ended(uscsi_cmd *cmd, int status)
{
    cmd->uscsi_status = static_cast<short>(status);
    if (status == STATUS_GOOD)
        return 0;
    errno = EIO;
    return -1;
}

// Hands at most what the command allowed and the buffer holds.
int reply(uscsi_cmd *cmd, const unsigned char *data, size_t length, size_t allocation)
{
    // The residual is measured against the buffer, not the allocation: 96 bytes of data, an
    // allocation of 36 and a 255-byte buffer copy 36 bytes and leave a residual of 219.
    size_t n = std::min({length, allocation, cmd->uscsi_buflen});
    if (n > 0)
        memcpy(cmd->uscsi_bufaddr, data, n);
    cmd->uscsi_resid = cmd->uscsi_buflen - n;
    return ended(cmd, STATUS_GOOD);
}

int inquiry(const disc_state &st, uscsi_cmd *cmd, const unsigned char *cdb)
{
    size_t allocation = (static_cast<size_t>(cdb[3]) << 8) | cdb[4];
    unsigned char data[256] = {};
    data[0] = static_cast<unsigned char>(st.device_type & 0x1f);
    if ((cdb[1] & 1) == 0) {
        if (cdb[2] != 0)
            return ended(cmd, STATUS_CHECK);
        data[2] = 5;  // claims SPC-3
        data[3] = 2;
        // Counts the bytes that follow byte 4: 96 - 5 = 91.
        data[4] = standard_inquiry_length - 5;
        put_field(data, 8, 8, st.vendor);
        put_field(data, 16, 16, st.product);
        put_field(data, 32, 4, st.revision);
        put_field(data, 36, 12, st.serial);
        return reply(cmd, data, standard_inquiry_length, allocation);
    }
    data[1] = cdb[2];
    if (cdb[2] == 0x00) {
        size_t n = 0;
        data[4 + n++] = 0x00;
        if (st.vpd80)
            data[4 + n++] = 0x80;
        data[3] = static_cast<unsigned char>(n);
        return reply(cmd, data, 4 + n, allocation);
    }
    if (cdb[2] == 0x80 && st.vpd80) {
        // The cut at 252 bytes keeps the text inside data and its length within the single byte
        // data[3].
        size_t n = std::min<size_t>(st.serial80.size(), sizeof data - 4);
        data[3] = static_cast<unsigned char>(n);
        memcpy(data + 4, st.serial80.data(), n);
        return reply(cmd, data, 4 + n, allocation);
    }
    return ended(cmd, STATUS_CHECK);  // no such page
}

}  // namespace

int scsi_command(disc_state &st, const std::string &me, uscsi_cmd *cmd, bool &changed)
{
    if (cmd == nullptr || cmd->uscsi_cdb == nullptr || cmd->uscsi_cdblen < 6 ||
        (cmd->uscsi_buflen > 0 && cmd->uscsi_bufaddr == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    const unsigned char *cdb = reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb);
    // Until reply runs nothing has been transferred, so a fault or a CHECK leaves the whole buffer
    // as residual.
    cmd->uscsi_resid = cmd->uscsi_buflen;
    const char *name = cdb[0] == 0x12 ? ((cdb[1] & 1) ? "VPD" : "INQUIRY") : cdb[0] == 0x00 ? "TUR" : nullptr;
    if (name != nullptr) {
        if (const fault *f = take_fault(st, name, me, changed)) {
            // The fault's own status byte wins; without one, EIO still shows CHECK, and other
            // errors leave the status 0.
            cmd->uscsi_status = static_cast<short>(f->status >= 0 ? f->status : f->error == EIO ? STATUS_CHECK : 0);
            errno = f->error;
            return -1;
        }
    }
    switch (cdb[0]) {
    case 0x12:
        return inquiry(st, cmd, cdb);
    case 0x00:
        // A SCSI-2 reservation of another node refuses even this probe.
        if (!st.scsi2_holder.empty() && st.scsi2_holder != me)
            return ended(cmd, STATUS_RESERVATION_CONFLICT);
        return ended(cmd, STATUS_GOOD);
    }
    return ended(cmd, STATUS_CHECK);  // a command this disc does not implement
}

}  // namespace mhd
