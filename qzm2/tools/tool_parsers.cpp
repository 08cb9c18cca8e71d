/*
 * Turns short texts from the tools' arguments and files into numbers and paths. The readers write
 * their results only once the text is accepted, so a refusal leaves the caller's values alone. The
 * path check reuses the snapshot reader, which keeps writing and reading under one rule.
 */
#include "tool_parsers.h"

#include "qzmlib/textparse.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

bool netsieve_dotted_quad(const char *text, uint32_t *address)
{
    struct in_addr in;
    if (inet_aton(text, &in) == 0)
        return false;
    *address = ntohl(in.s_addr);
    return true;
}

const char *netsieve_netmask(const char *text, uint32_t *mask)
{
    const char *s = text;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return "Unrecognised netmask";
    long number = 0;
    const char *after = string2long(&number, s, 10);
    if (after != nullptr && *after != '.') {
        // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined. Prefix 24
        // shifts by 8 and gives 0xffffff00.
        if (number < 0 || number > 32)
            return "CIDR netmask out of range";
        *mask = number == 0 ? 0 : ~UINT32_C(0) << (32 - number);
        return nullptr;
    }
    if (!netsieve_dotted_quad(s, mask))
        return "Unrecognised netmask";
    return nullptr;
}

bool crcsnap_entry(const char *line, unsigned *crc, std::string *path)
{
    unsigned value = 0;
    int digits = 0;
    const char *p = line;
    for (; digits < 4 && isxdigit(static_cast<unsigned char>(*p)); ++digits, ++p)
        value = value * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                                       : (tolower(*p) - 'a' + 10));
    // A fifth hex digit fails here, since white space must follow the fourth. The digits 1a2f give
    // 6703.
    if (digits != 4 || !isspace(static_cast<unsigned char>(*p)))
        return false;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t length = strcspn(p, " \t\r\n");
    if (length == 0)
        return false;
    const char *rest = p + length;
    while (*rest != '\0' && isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    if (*rest != '\0')
        return false;
    *crc = value;
    path->assign(p, length);
    return true;
}

bool crcsnap_path_fits(const char *path)
{
    // The writer's own line format, read back by the checker's own reader:
    // whatever the reader would split, cut or skip is refused.
    std::string line = "0000 " + std::string(path) + "\n";
    unsigned crc;
    // "a b" is refused because b is left over; a path ending in a line break comes back without it
    // and fails the comparison.
    std::string back;
    return crcsnap_entry(line.c_str(), &crc, &back) && back == path;
}
