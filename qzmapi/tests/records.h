// Info records of a small two-node cluster as a daemon reports them, for the
// fake daemon. node1 answers on 127.0.0.1, node2 on 192.0.2.2.
#pragma once

#include <string>

namespace fake {

struct NodeState {
    int pollTime = 1;
    std::string pollText; // the C line's poll field when not empty
    // I line of service 0 on this node: state and mode.
    int state0 = 3, mode0 = 1, unblocked0 = 1;
    bool fourTokenW = false;
};

inline std::string records(const std::string &local, const NodeState &s)
{
    bool one = local != "192.0.2.2";
    std::string me = one ? "node1" : "node2";
    std::string ip = one ? "127.0.0.1" : "192.0.2.2";
    std::string r = "a\n";
    r += "B 0 1 node1 node2\n";
    r += "C testclu 2 2 1a2b -1 1700000000 512 " + (s.pollText.empty() ? std::to_string(s.pollTime) : s.pollText) +
         " 1700000100 0 - \"two nodes\"\n";
    r += "F C=0 E=0 R=0 S=0 H=0\n";
    r += "G 0 net node1 node2 192.0.2.2 192.0.2.2 - -\n";
    r += "G 1 net6 node1 node2 fd00::2 [fd00::2] - -\n";
    r += "G 2 disc node1 node2 /dev/dsk/a:1,/dev/dsk/a:2 (10 2 300)\n";
    r += "G 3 serial node1 node2 /dev/term/a\n";
    r += "G 4 net node2 node1 127.0.0.1 - - -\n";
    r += "G 5 net6 node2 node1 fd00::1 - - -\n";
    r += "G 6 serial node2 node1 /dev/term/b\n";
    if (one)
        r += "H 4 Up 42 1700000200\nH 5 Down 7 1700000100\nH 6 Unavailable 0 0\n";
    else
        r += "H 0 Up 40 1700000200\nH 1 Up 41 1700000200\nH 3 DiscCheck 0 0\nH 2 Up 9 1700000200\n";
    // Services 0 and 1 have instances on both nodes; service 2 only on node2.
    r += "I 0 " + std::to_string(s.state0) + " " + std::to_string(s.mode0) + " " + std::to_string(s.unblocked0) +
         " 60 60 1 svc0 0 1700000000 3\n";
    r += "I 1 1 0 0 30 30 1 svc1 1 1700000000 1\n";
    if (!one)
        r += "I 2 1 2 1 30 30 1 svc2\n";
    r += "N node1 127.0.0.1 inet\n";
    r += "N node2 192.0.2.2 inet\n";
    r += "P node1 0 eth1  inet 10.0.1.5 255.255.255.0  inet 10.0.1.6 -\n";
    r += "P node2 0 eth1\n";
    r += "R 3.0.0 29-Jun-2026-10:27 \"3.0.0 special\" p \"3.0.0\"\n";
    if (s.fourTokenW)
        r += "W " + me + " " + me + ".example " + ip + "\n";
    else
        r += "W " + me + " " + me + ".example - " + ip + " inet\n";
    r += "T 0 svc0 10.0.0.100 255.255.255.0 \"first service\" node1 eth0 60 60 node2 eth0 60 60\n";
    r += "T 1 svc1 10.0.0.101 - \"\" node1 eth0 30 30 node2 eth0 30\n";
    r += "T 2 svc2 10.0.0.102 - \"only two\" node2 eth0 30 30\n";
    return r;
}

} // namespace fake
