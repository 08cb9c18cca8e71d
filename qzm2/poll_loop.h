// The daemon parent's poll loop: one cycle every POLL_TIME seconds.
#pragma once

#include <ctime>

// Runs the loop; returns the exit status (0 after a stop or a shutdown, 1
// when a restart could not execute the restart program). Does not return
// after a successful restart.
int server();

// The hourly job.
void hourly();
// The next time the hourly job is due: the next full hour, or the one after
// when that is less than 180 seconds away.
time_t next_hour();
// next_hour's rule on a given time (local time zone).
time_t next_hour_after(time_t now);
