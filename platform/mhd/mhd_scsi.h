// The SCSI commands a simulated disc answers through the user-SCSI request:
// standard INQUIRY, the supported-pages and unit-serial-number pages of the
// vital product data, and TEST UNIT READY.
#ifndef PLATFORM_MHD_SCSI_H
#define PLATFORM_MHD_SCSI_H

#include "mhd_state.h"

struct uscsi_cmd;

namespace mhd {

// 0; -1 with errno (EIO with the status byte in uscsi_status when the
// command did not end GOOD, EINVAL for a malformed request).
int scsi_command(disc_state &state, const std::string &initiator, uscsi_cmd *cmd, bool &changed);

}  // namespace mhd

#endif
