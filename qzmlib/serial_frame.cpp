#include "qzmlib/serial_frame.h"

#include "qzmlib/crc16.h"

static const unsigned char frame_char = 'U';
static const unsigned char start_char = 'a';
static const unsigned char end_char = '\n';

int encapsulate(unsigned char *dst, const unsigned char *src, int bytes)
{
    if (bytes < 0 || bytes > 0xffff)
        return -1;
    unsigned char *p = dst;
    auto put = [&p](unsigned char c) {
        *p++ = c;
        if (c == frame_char)
            *p++ = c;
    };
    crc16 sum;
    sum.block(src, static_cast<size_t>(bytes));
    *p++ = frame_char;
    *p++ = start_char;
    put(static_cast<unsigned char>(bytes >> 8));
    put(static_cast<unsigned char>(bytes));
    put(static_cast<unsigned char>(sum.value() >> 8));
    put(static_cast<unsigned char>(sum.value()));
    for (int i = 0; i < bytes; ++i)
        put(src[i]);
    *p++ = frame_char;
    *p++ = end_char;
    return static_cast<int>(p - dst);
}

unsigned char *find_frame_mark(const unsigned char *Buff, int Size, unsigned char Mark)
{
    const unsigned char *end = Buff + (Size > 0 ? Size : 0);
    for (const unsigned char *p = Buff; p + 1 < end;) {
        if (*p != frame_char) {
            ++p;
            continue;
        }
        if (p[1] == Mark)
            return const_cast<unsigned char *>(p);
        p += 2;  // the second byte of a doubled "U" is never a mark's "U"
    }
    return nullptr;
}

int decapsulate(unsigned char *Dst, unsigned char **Src, int Bytes)
{
    unsigned char *buffer = *Src;
    unsigned char *start = find_frame_mark(buffer, Bytes, start_char);
    if (start == nullptr)
        return 0;
    unsigned char *endmark =
        find_frame_mark(start, Bytes - static_cast<int>(start - buffer), end_char);
    if (endmark == nullptr) {
        *Src = start;
        return 0;
    }
    *Src = endmark + 2;
    if (endmark - (start + 2) < 6)
        return -1;

    // Header values: an escaping "U" is skipped. With at least six bytes
    // before the end mark, these reads stay within the frame's two mark bytes.
    unsigned char *p = start + 2;
    auto header_byte = [&p]() -> unsigned {
        if (*p == frame_char)
            ++p;
        return *p++;
    };
    unsigned length = header_byte() << 8;
    length |= header_byte();
    unsigned crc = header_byte() << 8;
    crc |= header_byte();

    unsigned char *frame_end = endmark + 1;  // last byte that belongs to this frame
    unsigned stored = 0;
    while (stored < length) {
        if (p > frame_end)
            return -6;  // the header ran over the end mark: nothing more to read
        if (*p != frame_char) {
            Dst[stored++] = *p;
            if (p++ > endmark)
                return -6;
            continue;
        }
        if (p + 1 > endmark)
            return -1;  // data ended early at the end mark
        unsigned char second = p[1];
        p += 2;
        if (second == frame_char)
            Dst[stored++] = frame_char;
        else if (second == end_char)
            return -4;
        else if (second == start_char)
            return -3;  // a new frame began inside this one
        else
            return -5;
    }
    if (p != endmark)
        return -7;
    crc16 sum;
    sum.block(Dst, length);
    if (sum.value() != crc)
        return -8;
    return static_cast<int>(length);
}

const char *encapsulation_error(int n)
{
    switch (n) {
    case -1:
    case -2:
    case -6:
        return "Short %s heartbeat after frame start\n";
    case -3:
        return "Truncated %s packet\n";
    case -4:
        return "Short data block in %s packet\n";
    case -5:
        return "Protocol framing error in %s packet\n";
    case -7:
        return "Missing FRAME END in %s packet\n";
    case -8:
        return "Bad CRC in %s heartbeat packet\n";
    default:
        return "Unknown %s packet encapsulation error\n";
    }
}
