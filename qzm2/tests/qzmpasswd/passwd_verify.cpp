// qzmpasswd_verify FILE USER PASSWORD: exit 0 when the password file accepts
// the password for the user, the way the daemon checks it (read the file,
// find the entry, turn its text back into the digest, compare with the
// password's SHA-1); 1 when it does not; 2 on usage or read errors.
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: qzmpasswd_verify FILE USER PASSWORD\n");
        return 2;
    }
    int r = read_password_file(argv[1], 0);
    if (r != pwf_ok) {
        int saved = errno;
        fprintf(stderr, pwd_file_err(r), strerror(saved));
        return 2;
    }
    long i = find_entry(argv[2]);
    if (i < 0) {
        fprintf(stderr, "no entry for %s\n", argv[2]);
        return 1;
    }
    uint32_t stored[5], given[5];
    if (ascii_to_digest(stored, pfile.entry[i].pass) != 0) {
        fprintf(stderr, "malformed entry for %s\n", argv[2]);
        return 1;
    }
    hash_password(given, argv[3], static_cast<int>(strlen(argv[3])));
    if (memcmp(stored, given, sizeof stored) != 0) {
        fprintf(stderr, "password does not match for %s\n", argv[2]);
        return 1;
    }
    printf("%s: password accepted\n", argv[2]);
    return 0;
}
