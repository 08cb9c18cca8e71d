// Fixed paths of the cluster monitor daemon. Every path is absolute under the
// install root; only the instance state files follow the -p switch.
#pragma once

#define QZM_ROOT "/opt/VNQ/QZM-5"
#define QZM_ETC QZM_ROOT "/etc"
#define QZM_BIN QZM_ROOT "/bin"
#define QZM_CONFIG_FILE QZM_ETC "/config"
#define QZM_RECONFIGURE QZM_BIN "/reconfigure"
#define QZM_REPORT_INJECTOR QZM_BIN "/report_injector"
#define QZM_PID_FILE "/var/run/qzmmon.pid"
#define QZM_VCNT_FILE QZM_ETC "/.vcnt"
#define QZM_DISABLE_DISC_HB_FILE QZM_ETC "/.disable_disc_heartbeats"
#define QZM_DEBUG_MARKER "/tmp/qzmmondebug"
#define QZM_RESTART_MARKER "/tmp/qzmmonrestart"
#define QZM_STATUS_DUMP "/tmp/qzmmon.stat"
// Root-only folder of the channel through which a restart hands its sockets
// to the new daemon; it holds a name only while a restart waits.
#define QZM_RESTART_CHANNEL QZM_ROOT "/run/.restart"
