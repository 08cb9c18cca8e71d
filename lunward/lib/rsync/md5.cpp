// MD5 over a file, read in pieces of 1024 bytes, on the crypto library's
// digest so that no second implementation of the hash lives here.
#include "lunward/lib/rsync/md5.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

#include "lunward/lib/checksum.h"

// Hashes from the descriptor's current position to its end, and the path variant opens a file and
// passes its descriptor here. Failures come back as errno values, which the path variant moves
// into errno.
int rsyncqz_md5_fd(int fd, char text[RSYNCQZ_MD5_TEXT_SIZE])
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return ENOMEM;
    unsigned char piece[1024];
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), piece, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // 16 digest bytes give 32 digits, which with the ending null fill the 33 characters of the
    // text buffer.
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 16)
        return EIO;
    to_hex(text, RSYNCQZ_MD5_TEXT_SIZE, digest, size);
    return 0;
}

const char *rsyncqz_md5_file(const char *path)
{
    // Shared by the whole process: a caller that needs two sums must copy the first before asking
    // for the second.
    static char text[RSYNCQZ_MD5_TEXT_SIZE];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int rc = rsyncqz_md5_fd(fd, text);
    close(fd);
    if (rc != 0) {
        // Set after close, which could have changed errno.
        errno = rc;
        return nullptr;
    }
    return text;
}
