// The SHA-1 class of the client API, with which it computes password
// digests and request authentication codes. It keeps the class interface
// the API's callers use (byte and text input, five-word result, a corrupted
// state for misuse) and leaves the compression itself to the utility
// library's SHA-1, so the system has one implementation of the digest.
#pragma once

#include <cstdint>
#include <memory>


class SHA1 {
public:
    SHA1();
    virtual ~SHA1();
    SHA1(const SHA1 &) = delete;
    SHA1 &operator=(const SHA1 &) = delete;

    // Starts a new digest; clears the corrupted state.
    void Reset();
    // Appends bytes. After Result, or once corrupted, input only marks the
    // object corrupted. A length of 0 changes nothing.
    void Input(const unsigned char *message_array, unsigned length);
    void Input(const char *message_array, unsigned length);
    void Input(unsigned char message_element);
    void Input(char message_element);
    // Append every byte of a NUL-terminated text (without the NUL).
    SHA1 &operator<<(const char *message_array);
    SHA1 &operator<<(const unsigned char *message_array);
    SHA1 &operator<<(char message_element);
    SHA1 &operator<<(unsigned char message_element);
    // Finishes the digest on the first call and copies its five words (each
    // word's most significant byte is the first digest byte). False when
    // the object is corrupted.
    bool Result(unsigned *message_digest_array);

private:
    unsigned H[5];
    unsigned Length_Low;
    unsigned Length_High;
    bool Computed;
    bool Corrupted;
    struct Stream; // the utility library's digest state
    std::unique_ptr<Stream> stream;
};
