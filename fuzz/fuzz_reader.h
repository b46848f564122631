// Takes a fuzz input apart: bytes run out as zeros, so every input is usable.
#ifndef UKEY_FUZZ_READER_H
#define UKEY_FUZZ_READER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    std::string Bytes(size_t k)
    {
        k = k < n ? k : n;
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

#endif
