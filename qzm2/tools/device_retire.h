// Retiring a device through the platform's retire store, with the store's
// messages on standard error.
#ifndef QZM2_DEVICE_RETIRE_H
#define QZM2_DEVICE_RETIRE_H

// retire non-zero: retire, else unretire. 0, or the error number.
int QZEventMan_device_retire(const char *device, int retire);

#endif
