// The run stamp: a number that each run of the daemon sends in its network
// heartbeats, above any earlier run's on this node, so that a peer tells a
// heartbeat of the running daemon from one of a run that ended (kept by
// someone and sent again, whose numbers may fall anywhere in the running
// one's).  A run is one process: a hot restart's new daemon counts its
// sequence from the start, so it takes a stamp of its own too.
//
// The stamp is the larger of the stored one plus one and the wall clock in
// milliseconds, so that it rises across a lost file as long as the clock
// did not go back, and across a clock that went back as long as the file
// stayed.  It is stored in a root-only file (etc/.run_stamp), replaced
// whole and synced, before the first heartbeat of the run leaves.
//
// Also here: the peers' stamps this node keeps, handed from a daemon to the
// one that replaces it in a hot restart (without them the new daemon would
// take an earlier run's heartbeats in during the gap after its start).
#ifndef QZM2_RUN_STAMP_H
#define QZM2_RUN_STAMP_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The stamp of a new run after `stored` (0: none) at wall-clock
// millisecond `now_ms`.
uint64_t run_stamp_next(uint64_t stored, uint64_t now_ms);

// Reads the stored stamp of `path`, takes the next one and stores it
// before it returns.  The stamp of this run, never 0.  *why is empty, or
// says what could not be read or written (the stamp is taken all the
// same: it is still above what the file held and the clock).
uint64_t run_stamp_take(const std::string &path, uint64_t now_ms, std::string *why);

// The daemon's: takes this run's stamp from etc/.run_stamp into
// config.run_stamp, logging what went wrong.  Once, before any heartbeat
// child is forked.
void take_run_stamp();

// The peers' stamps on the first line of the restart hand-over text:
// " stamp=<machine>:<stamp>" for each machine whose daemon's stamp this
// node holds.  A daemon that reads no such word keeps none.
std::string run_stamps_handover_words(const std::vector<std::pair<std::string, uint64_t>> &stamps);
std::vector<std::pair<std::string, uint64_t>> run_stamps_from_handover(const std::string &first_line);

// The daemon's: the words for the machines of its configuration; and, in
// the new daemon, keeps what the hand-over brought until its configuration
// is read, then gives each machine of that name its stamp.
std::string peer_run_stamps_handover_words();
void keep_handed_over_run_stamps(const std::string &first_line);
void apply_handed_over_run_stamps();

#endif
