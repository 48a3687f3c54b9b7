// MD5 (RFC 1321), fed incrementally. Used for the login authenticator.
#pragma once

#include <cstdint>

struct Md5State {
    uint32_t state[4];
    uint32_t count[2]; // bits fed, low word first
    unsigned char buffer[64];
};

void MD5Start(Md5State &s);
void MD5Feed(Md5State &s, const unsigned char *bytes, int32_t length);
// Writes the 16-byte digest and then zeroes the whole state record.
void MD5Finish(Md5State &s, unsigned char digest[16]);
