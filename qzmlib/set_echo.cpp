/*
 * Switches terminal echo and reports the earlier state; a result of 0 or 1 can be passed back as
 * wanted to restore it.
 */
#include "qzmlib/set_echo.h"

#include <termios.h>
#include <unistd.h>

int set_echo(int fd, int wanted)
{
    struct termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0)
        return -1;
    int was = (t.c_lflag & ECHO) != 0;
    if (was != (wanted != 0)) {
        if (wanted)
            t.c_lflag |= ECHO;
        else
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd, TCSAFLUSH, &t) != 0)
            return -1;
    }
    return was;
}
