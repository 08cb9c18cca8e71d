// Test helper: prints the password-file line for a user and password
// ("user:stored-text"), keyed as the programs of this host key the cipher,
// so system tests can write etc/passwd without a password tool.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s user password\n", argv[0]);
        return 2;
    }
    uint32_t digest[5];
    hash_password(digest, argv[2], static_cast<int>(strlen(argv[2])));
    setup_blowfish(0);
    char text[40];
    digest_to_ascii(text, digest, 5);
    printf("%s:%s\n", argv[1], text);
    return 0;
}
