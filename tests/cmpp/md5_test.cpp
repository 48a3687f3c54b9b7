// MD5 against digests from an independent source (RFC 1321 A.5 and md5sum).
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>
#include <vector>

#include "cmpp/Md5.h"

namespace {

QByteArray digestOf(const QByteArray &in, const std::vector<int> &pieces = {})
{
    Md5State s;
    MD5Start(s);
    const auto *p = reinterpret_cast<const unsigned char *>(in.constData());
    int pos = 0;
    for (int n : pieces) {
        MD5Feed(s, p + pos, n);
        pos += n;
    }
    MD5Feed(s, p + pos, int32_t(in.size() - pos));
    unsigned char d[16];
    MD5Finish(s, d);
    return QByteArray(reinterpret_cast<const char *>(d), 16).toHex();
}

TEST(Md5, Rfc1321Suite)
{
    const struct { const char *input; const char *digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(digestOf(QByteArray(c.input)), QByteArray(c.digest)) << '"' << c.input << '"';
}

// Lengths on both sides of the 56-byte padding boundary and of one block;
// digests of 'a' * n taken from md5sum.
TEST(Md5, PaddingBoundaries)
{
    const struct { int length; const char *digest; } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
        {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(digestOf(QByteArray(c.length, 'a')), QByteArray(c.digest)) << c.length << " bytes";
}

// Bytes 0..199 fed in pieces that land on, before and after block edges,
// empty pieces included; md5sum gives fb7001d3...
TEST(Md5, PiecewiseFeedingGivesTheSameDigest)
{
    QByteArray in(200, '\0');
    for (int i = 0; i < 200; ++i)
        in[i] = char(i);
    const QByteArray expected("fb7001d34b8e82c9b579be5005d5b0a5");
    const std::vector<std::vector<int>> splits = {
        {}, {0}, {1}, {0, 0, 200}, {63, 1}, {64, 0, 64}, {55, 1, 8, 0}, {65, 63, 1},
        {3, 61, 0, 64, 71}, {128, 72}, {199}, {200, 0},
    };
    for (const auto &pieces : splits) {
        EXPECT_EQ(digestOf(in, pieces), expected) << "first pieces: " << ::testing::PrintToString(pieces);
    }
    std::vector<int> bytewise(199, 1);
    EXPECT_EQ(digestOf(in, bytewise), expected);
}

TEST(Md5, BitCountIsLowWordFirstAndCarries)
{
    Md5State s;
    MD5Start(s);
    const unsigned char abc[3] = {'a', 'b', 'c'};
    MD5Feed(s, abc, 3);
    EXPECT_EQ(s.count[0], 24u);
    EXPECT_EQ(s.count[1], 0u);
    EXPECT_EQ(std::memcmp(s.buffer, "abc", 3), 0);

    MD5Start(s);
    s.count[0] = 0xFFFFFFF8u; // one byte short of 2^32 bits
    MD5Feed(s, abc, 2);
    EXPECT_EQ(s.count[0], 8u);
    EXPECT_EQ(s.count[1], 1u);
}

TEST(Md5, FinishZeroesTheWholeRecord)
{
    Md5State s;
    std::memset(&s, 0xA5, sizeof s);
    MD5Start(s);
    const QByteArray secret(70, 'x');
    MD5Feed(s, reinterpret_cast<const unsigned char *>(secret.constData()), 70);
    unsigned char d[16];
    MD5Finish(s, d);
    const auto *raw = reinterpret_cast<const unsigned char *>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
}

} // namespace
