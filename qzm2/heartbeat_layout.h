// Whether the daemon may commit or restart onto another configuration file
// as far as its disc heartbeats go.  A node reads a peer's disc heartbeat
// where its own file says the peer writes it; while the nodes run different
// files, a file that moves an area (another block, another disc) makes the
// node that runs it read an area nobody writes, or stop writing the one its
// peer still reads, and each takes the other's silence for its death.  So
// such a change is refused while any service runs anywhere: it is made by
// the cold procedure, every service stopped first.  And a restart onto a
// file whose check blocks do not verify would leave the node writing no
// disc heartbeat at all.
#ifndef QZM2_HEARTBEAT_LAYOUT_H
#define QZM2_HEARTBEAT_LAYOUT_H

#include <string>
#include <vector>

// One disc heartbeat as a file lays it out: who writes where for whom.
struct disc_area {
    std::string source, dest, read_device, write_device;
    long long read_block = 0, write_block = 0;
    bool operator==(const disc_area &) const = default;
};

// The disc heartbeats of every machine in the model the daemon runs now.
std::vector<disc_area> running_disc_layout();

// The first area of `running` between two machines the new file still has
// (`new_machines`) that `next` no longer holds as it was; the reason text in
// *why.  False when none moved.
bool disc_layout_moved(const std::vector<disc_area> &running, const std::vector<disc_area> &next,
                       const std::vector<std::string> &new_machines, std::string *why);

// The check run by the request child before a commit (check_blocks false)
// or a restart (true) onto `path`: parses the file in a process of its own
// (the model this process serves stays as it is), refuses a file that moves
// a disc heartbeat area while any service instance is active in the running
// model, and, with check_blocks, one whose check blocks on this node's
// write devices do not verify.  0, or -1 with the reason for the reply.
int heartbeat_layout_check(const char *path, bool check_blocks, std::string *reason);

#endif
