/*
 * Puts a serial line into raw mode so that binary bytes pass unaltered: setport edits the caller's
 * termios in memory first, then flushes the line and applies the settings.
 */
#include "qzmlib/serial_line.h"

#include <cstdio>

int setport(int port, struct termios *New)
{
    if (cfsetispeed(New, B9600) != 0 || cfsetospeed(New, B9600) != 0) {
        perror("failed to set baud rate on serial line ");
        return -1;
    }
    New->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | HUPCL | CRTSCTS);
    New->c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    New->c_iflag &= ~static_cast<tcflag_t>(BRKINT | IGNBRK | INPCK | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IUCLC | IXON | IXOFF | IXANY);
    New->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    New->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // A blocking read waits without limit for its first byte, then ends at 254 bytes or after a
    // gap of 0.2 seconds, VTIME counting tenths.
    New->c_cc[VMIN] = 254;
    New->c_cc[VTIME] = 2;
    if (tcflush(port, TCOFLUSH) != 0) {
        perror("failed to flush o/p queue on serial port! ");
        return -1;
    }
    if (tcsetattr(port, TCSAFLUSH, New) != 0) {
        perror("failed to initialise serial port ");
        return -1;
    }
    return 0;
}
