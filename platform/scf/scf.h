// Service states and enables for a machine without the service management
// facility. Each service instance is a row of the node's platform database
// with its state; tests seed how many enables a service needs before it
// comes online.
#ifndef PLATFORM_SCF_H
#define PLATFORM_SCF_H

#ifdef __cplusplus
extern "C" {
#endif

#define SCF_STATE_STRING_ONLINE "online"
#define SCF_STATE_STRING_OFFLINE "offline"
#define SCF_STATE_STRING_DISABLED "disabled"
#define SCF_STATE_STRING_MAINT "maintenance"

// The instance's state as new text (free), or null when the instance is
// unknown or its state cannot be read.
char *smf_get_state(const char *instance);
// Enables the instance (flags 0: a lasting enable). A disabled or offline
// instance goes offline, and online at the enable that its seeded count
// names (the first by default); an instance in maintenance stays there.
// 0, or -1 for an unknown instance or an unreadable state.
int smf_enable_instance(const char *instance, int flags);

#ifdef __cplusplus
}
#endif

#endif
