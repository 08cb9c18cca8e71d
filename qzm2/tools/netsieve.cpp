// netsieve: netmask, network and broadcast address of an IPv4 address, alone
// or filled into a command template for the service scripts.
#include "qzmlib/find_basename.h"
#include "qzmlib/hosts.h"
#include "tool_parsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Works out the netmask, network and broadcast address of one IPv4 address and prints them in a
// fixed layout or through a word template. main reads the options, takes the address from -A or
// the first plain word, and settles the mask from the options, else from a netmasks file, else
// from the address class. Between resolve and dotted the values stay in host byte order, so masks
// and shifts work on plain numbers. An unusable address or mask ends the run at once, while an
// unknown option or template word only sets the exit code and the output is still printed.
const char *program = "netsieve";
int status = 0;

void usage()
{
    fprintf(stderr,
            "Usage: netsieve [Options] [--] [ip_addr] [output_format]\n"
            "Options are:\n"
            " -A <ip_addr>[/<netmask>]  The IP address (dotted quad or host name), with an\n"
            "                optional netmask after '/', read as for -N\n"
            " -N <netmask>   The netmask: a prefix length 0-32 or a dotted quad;\n"
            "                -N 24 and -N 255.255.255.0 are equivelent.\n"
            "                A -N before -A sets a default that a netmask in the -A\n"
            "                string overrides; a -N after -A overrides that netmask.\n"
            " -a             Print the IP address\n"
            " -t             Print the network address\n"
            " -n             Print the netmask (the default when -a, -t and -b are absent)\n"
            " -b             Print the broadcast address\n"
            " -d             Debug: report why the netmask files could not be opened\n"
            " -s             Accepted, without effect\n"
            " -h             Print this help\n"
            " ip_addr        The IP address (dotted quad or host name) when -A is not given\n"
            " output_format  Words printed with a blank after each, where -a, -t, -n and\n"
            "                -b are replaced by the address, network, netmask and\n"
            "                broadcast address; for example\n"
            "                  netsieve -A 192.168.5.9/24 ifconfig e1000g0 -a netmask -n broadcast -b\n"
            "                prints\n"
            "                  ifconfig e1000g0 192.168.5.9 netmask 255.255.255.0 broadcast 192.168.5.255\n"
            "\nLooks in /etc/netmasks or /etc/inet/netmasks for subnet information.\n");
}

// Dotted quads go through inet_aton: an invalid one is refused instead of
// being read as the all-ones address.
bool resolve(const std::string &text, uint32_t *address)
{
    // Text that starts with a digit is never looked up as a host name: a name such as 9node is
    // refused unless inet_aton can read it.
    if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
        return netsieve_dotted_quad(text.c_str(), address);
    }
    struct hostent *he = gethost(text.c_str());
    // The family check comes before the copy below, since an AF_INET entry is what guarantees the
    // four bytes that memcpy takes.
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
        return false;
    uint32_t net;
    memcpy(&net, he->h_addr_list[0], sizeof net);
    *address = ntohl(net);
    return true;
}

// Ends the program on a bad mask, so callers use the result unchecked. A null reason from
// netsieve_netmask means success.
uint32_t parse_netmask(const char *text)
{
    uint32_t mask = 0;
    if (const char *reason = netsieve_netmask(text, &mask)) {
        fprintf(stderr, "%s: %s\n", reason, text);
        exit(1);
    }
    return mask;
}

bool classful_mask(uint32_t address, uint32_t *mask)
{
    unsigned first = address >> 24;
    if (first <= 127)
        *mask = 0xff000000;
    else if (first <= 191)
        *mask = 0xffff0000;
    else if (first <= 223)
        *mask = 0xffffff00;
    else
        return false;
    return true;
}

bool netmask_file_lookup(uint32_t address, bool debug, uint32_t *mask)
{
    uint32_t classful;
    if (!classful_mask(address, &classful))
        return false;
    static const char *files[] = {"/etc/netmasks", "/etc/inet/netmasks"};
    FILE *f = fopen(files[0], "r");
    // Kept because the second fopen overwrites errno, and the debug report gives the reason for
    // both files.
    int first_errno = errno;
    if (f == nullptr) {
        // The second file stands in only when the first cannot be opened, not when the first lacks
        // the network.
        f = fopen(files[1], "r");
        if (f == nullptr) {
            if (debug) {
                fprintf(stderr, "%s: %s\n", files[1], strerror(errno));
                fprintf(stderr, "%s: %s\n", files[0], strerror(first_errno));
            }
            return false;
        }
    }
    uint32_t network = address & classful;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        const char *separators = " \t\r\n";
        char *save = nullptr;
        char *net_word = strtok_r(line, separators, &save);
        char *mask_word = net_word ? strtok_r(nullptr, separators, &save) : nullptr;
        struct in_addr net_in, mask_in;
        // Blank and one-word lines leave mask_word null, and a line starting with # fails
        // inet_aton, so none of them can match.
        if (mask_word == nullptr || inet_aton(net_word, &net_in) == 0 || ntohl(net_in.s_addr) != network)
            continue;
        if (inet_aton(mask_word, &mask_in) == 0)
            continue;
        *mask = ntohl(mask_in.s_addr);
        found = true;
    }
    fclose(f);
    return found;
}

// inet_ntoa returns a static buffer that its next call overwrites; the string returned here is a
// copy and stays valid.
std::string dotted(uint32_t value)
{
    struct in_addr in;
    in.s_addr = htonl(value);
    return inet_ntoa(in);
}

}  // namespace

int main(int argc, char **argv)
{
    program = find_basename(argv[0]);
    bool have_address = false, have_mask = false, debug = false;
    bool print_address = false, print_network = false, print_mask = false, print_broadcast = false;
    uint32_t address = 0, mask = 0;
    int c;
    // The leading + makes GNU getopt stop at the first plain word. Without it, a -a or -n inside
    // the template would be taken as an option of this program.
    while ((c = getopt(argc, argv, "+A:N:abdhnst")) != -1) {
        switch (c) {
        case 'A': {
            std::string arg(optarg);
            size_t slash = arg.find('/');
            // Without a slash, find gives npos and substr takes the whole text as the host.
            std::string host = arg.substr(0, slash);
            if (!resolve(host, &address)) {
                fprintf(stderr, "Can't find address of %s\n", host.c_str());
                return 1;
            }
            have_address = true;
            if (slash != std::string::npos) {
                // Replaces the mask of an earlier -N. A slash with nothing after it passes an
                // empty text, which is refused.
                mask = parse_netmask(arg.c_str() + slash + 1);
                have_mask = true;
            }
            break;
        }
        case 'N':
            mask = parse_netmask(optarg);
            have_mask = true;
            break;
        case 'a':
            print_address = true;
            break;
        case 't':
            print_network = true;
            break;
        case 'n':
            print_mask = true;
            break;
        case 'b':
            print_broadcast = true;
            break;
        case 'd':
            debug = true;
            break;
        case 's':
            break;
        case 'h':
            usage();
            return 1;
        default:
            status = 1;  // the parser has said what was wrong; go on
            break;
        }
    }
    int next = optind;
    if (!have_address) {
        if (next >= argc) {
            usage();
            return 1;
        }
        if (!resolve(argv[next], &address)) {
            fprintf(stderr, "Can't find address of %s\n", argv[next]);
            return 1;
        }
        ++next;
    }
    if (!have_mask) {
        bool found = address != 0 && (netmask_file_lookup(address, debug, &mask) || classful_mask(address, &mask));
        if (!found) {
            fprintf(stderr, "Can't generate netmask for %s\n", dotted(address).c_str());
            return 1;
        }
    }
    uint32_t broadcast = address | ~mask;
    uint32_t network = address & mask;

    std::string out;
    // With template words left, the print flags gathered from the options are not consulted; the
    // words alone decide the output.
    if (next < argc) {
        for (int i = next; i < argc; ++i) {
            const char *word = argv[i];
            if (word[0] != '-') {
                out += word;
                out += ' ';
                continue;
            }
            if (strcmp(word, "-a") == 0)
                out += dotted(address) + " ";
            else if (strcmp(word, "-b") == 0)
                out += dotted(broadcast) + " ";
            else if (strcmp(word, "-n") == 0)
                out += dotted(mask) + " ";
            else if (strcmp(word, "-t") == 0)
                out += dotted(network) + " ";
            else {
                fprintf(stderr, "Unknown substitution `%s' ignored.\n", word);
                status = 1;
            }
        }
    } else {
        if (!print_address && !print_network && !print_broadcast)
            print_mask = true;
        if (print_address)
            out += dotted(address);
        if (print_address && print_network)
            out += " ";
        if (print_network)
            out += dotted(network);
        if (print_mask)
            out += " netmask " + dotted(mask);
        if (print_broadcast)
            out += " broadcast " + dotted(broadcast);
    }
    out += "\n";
    fputs(out.c_str(), stdout);
    return status;
}
