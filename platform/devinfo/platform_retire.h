// Device retire and unretire, for a machine without the fault manager's
// retire store. The retired set is the file "retired" in the node's
// platform state folder, one devfs path a line; tests read it to see what a
// caller retired. A device must be in the node's device tree (see
// platform_devinfo.h) to be retired or unretired.
#ifndef PLATFORM_RETIRE_H
#define PLATFORM_RETIRE_H

#ifdef __cplusplus
extern "C" {
#endif

// The caller's error-reporting record: rt_abort explains a refusal,
// rt_debug traces the steps; both receive rt_hdl first.
typedef struct di_retire {
    void *rt_hdl;
    void (*rt_abort)(void *hdl, const char *fmt, ...);
    void (*rt_debug)(void *hdl, const char *fmt, ...);
} di_retire_t;

// 0, or an errno value: EINVAL (no devfs path, or no record), ENXIO (not in
// the device tree), EIO (the retired set cannot be read or written).
// Retiring a retired device, or unretiring one that is not, succeeds.
int di_retire_device(char *devpath, di_retire_t *dp, int flags);
int di_unretire_device(char *devpath, di_retire_t *dp);

#ifdef __cplusplus
}
#endif

#endif
