// Raw set-up of a serial heartbeat line.
#ifndef QZMLIB_SERIAL_LINE_H
#define QZMLIB_SERIAL_LINE_H

#include <termios.h>

// Changes New (normally the line's current settings) to 9600 baud, 8 data
// bits, 2 stop bits, no parity, raw, VMIN 254 / VTIME 2, discards pending
// output and applies them once output drained, discarding pending input.
// 0, or -1 after a perror line.
int setport(int port, struct termios *New);

#endif
