// The simulator started for CMPP 3.0: the 3.0 layouts both ways, and packets
// of the other version refused (Status 4) or taken as a broken stream.
#include "SimClient.h"

namespace {

// goodConnect() with Version 0x30: the Version byte is not digested.
QByteArray connect30()
{
    return hex("00 00 00 27 00 00 00 01 00 00 00 01 39 30 31 32 33 34"
               "58 24 C4 BB 55 7F E2 F9 F8 34 94 E2 B1 8A 39 1E 30 12 2F 50 8E");
}

QByteArray zeros(int n) { return QByteArray(n, '\0'); }

// A 3.0 SUBMIT, 199 bytes: Registered_Delivery 1, Service_Id "HELP", Msg_Fmt
// 15, Src_Id "1065800", to 13912345678 (32-byte field), "你好" in GBK, LinkID.
QByteArray submit30(quint32 sequenceId)
{
    QByteArray p = hex("00 00 00 C7 00 00 00 04 00 00 00 00")
                   + zeros(8)                                                  // Msg_Id
                   + hex("01 01 01 00")                                        // Pk_total .. Msg_level
                   + hex("48 45 4C 50") + zeros(6)                             // Service_Id
                   + hex("00")                                                 // Fee_UserType
                   + hex("31 33 38 30 30 31 33 38 30 30 30") + zeros(21)       // Fee_terminal_Id (32)
                   + hex("00")                                                 // Fee_terminal_type
                   + hex("00 00 0F")                                           // TP_pId TP_udhi Msg_Fmt
                   + hex("39 30 31 32 33 34 30 31 31 30 00 00 00 00")          // Msg_src FeeType FeeCode
                   + zeros(34)                                                 // ValId_Time At_Time
                   + hex("31 30 36 35 38 30 30") + zeros(14)                   // Src_Id (21)
                   + hex("01")                                                 // DestUsr_tl
                   + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21)       // Dest_terminal_Id (32)
                   + hex("00")                                                 // Dest_terminal_type
                   + hex("04 C4 E3 BA C3")                                     // Msg_Length, Msg_Content
                   + hex("4C 49 4E 4B 30 30 30 31") + zeros(12);               // LinkID (20)
    p[11] = char(sequenceId);
    return p;
}

class Sim30 : public SimFixture {
protected:
    void SetUp() override
    {
        configure([](ismg::IsmgConfig &c) { c.version = cmpp::Version::V3_0; });
        SimFixture::SetUp();
    }
};

// AuthenticatorISMG = MD5(Status as 4 bytes + AuthenticatorSource + "secret"),
// from printf '\x00\x00\x00\x00\x58\x24...secret' | md5sum.
TEST_F(Sim30, LoginSubmitAndReportInThe30Layout)
{
    QSignalSpy checked(&gw, &ismg::IsmgGateway::deliverRespChecked);
    client.send(connect30());
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 21 80 00 00 01 00 00 00 01 00 00 00 00"
                        "A4 68 1A C7 64 15 06 81 26 44 5F 69 34 BD FE 29 30")));
    ASSERT_TRUE(gw.hasLoggedInClient());

    client.send(submit30(0x11));
    // Result in 4 bytes.
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 18 80 00 00 04 00 00 00 11 32 A4 70 80 01 2C 02 01 00 00 00 00")));
    ASSERT_EQ(gw.submits().size(), 1);
    const ismg::SubmitRecord &r = gw.submits()[0];
    EXPECT_EQ(r.decodeResult, 0) << r.decodeProblem.toStdString();
    EXPECT_EQ(r.feeTerminalId, "13800138000");
    EXPECT_EQ(r.dest(), "13912345678");
    EXPECT_EQ(r.srcId, "1065800");
    EXPECT_EQ(r.linkId, "LINK0001");
    EXPECT_EQ(hexOf(r.content), hexOf(hex("C4 E3 BA C3")));

    const QByteArray report = client.next();
    EXPECT_EQ(hexOf(report),
              hexOf(hex("00 00 00 B4 00 00 00 05 00 00 00 01"
                        "32 A4 70 80 01 2C 02 02")                                // Msg_Id
                    + hex("31 30 36 35 38 30 30") + zeros(14)                      // Dest_Id (21)
                    + hex("48 45 4C 50") + zeros(6)                                // Service_Id
                    + hex("00 00 00")                                              // TP_pid TP_udhi Msg_Fmt
                    + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21)          // Src_terminal_Id (32)
                    + hex("00")                                                    // Src_terminal_type
                    + hex("01 47")                                                 // report of 71 bytes
                    + hex("32 A4 70 80 01 2C 02 01 44 45 4C 49 56 52 44")          // MT_Msg_Id Stat
                    + hex("32 34 30 33 30 35 30 39 30 37 32 34 30 33 30 35 30 39 30 37")
                    + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21)          // Dest_terminal_Id (32)
                    + hex("00 00 00 01")                                           // SMSC_sequence
                    + zeros(20)));                                                 // LinkID

    // A 3.0 DELIVER_RESP (Result in 4 bytes) is right; a 2.0 one is not.
    client.send(hex("00 00 00 18 80 00 00 05 00 00 00 01 32 A4 70 80 01 2C 02 02 00 00 00 00"));
    ASSERT_TRUE(checked.wait(5000));
    EXPECT_TRUE(checked[0][2].toBool()) << checked[0][3].toString().toStdString();

    ismg::DeliverFields f;
    f.msgId = hex("01 02 03 04 05 06 07 08");
    f.srcTerminalId = "13800138000";
    f.content = "x";
    const quint32 seq = gw.sendDeliver(f);
    ASSERT_NE(seq, 0u);
    EXPECT_EQ(client.next().size(), 12 + 77 + 1 + 20);
    client.send(hex("00 00 00 15 80 00 00 05") + QByteArray(1, '\0') + QByteArray(1, '\0')
                + QByteArray(1, '\0') + QByteArray(1, char(seq)) + hex("01 02 03 04 05 06 07 08 00"));
    ASSERT_TRUE(checked.wait(5000));
    EXPECT_FALSE(checked[1][2].toBool());
    EXPECT_EQ(checked[1][3].toString(), QStringLiteral("length 21"));
}

// A 2.0 client at a 3.0 gateway: Status 4 in the 3.0 layout, with its digest
// (MD5 of 00 00 00 04 + AuthenticatorSource + "secret"), and no login.
TEST_F(Sim30, Version20ConnectGetsStatus4)
{
    QSignalSpy checked(&gw, &ismg::IsmgGateway::loginChecked);
    client.send(goodConnect());
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 21 80 00 00 01 00 00 00 01 00 00 00 04"
                        "CC BC 6B BE D4 FE DF 1F 27 AA 9E 8B 17 C3 6D 56 30")));
    EXPECT_FALSE(gw.hasLoggedInClient());
    ASSERT_EQ(checked.size(), 1);
    EXPECT_EQ(checked[0][2].toInt(), 4);
}

// A 2.0 SUBMIT at a 3.0 gateway reads as one with no destination (its
// Dest_terminal_Id falls where DestUsr_tl is looked for): Result 1.
TEST_F(Sim30, Version20SubmitIsRefused)
{
    client.send(connect30());
    ASSERT_EQ(client.next().size(), 33);
    client.send(oneSubmit(0x12));
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 18 80 00 00 04 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 01")));
    ASSERT_EQ(gw.submits().size(), 1);
    EXPECT_FALSE(gw.submits()[0].decodeProblem.isEmpty());
}

// Packets whose size the layout fixes, sent with another size, end the
// connection as a broken stream, in either version.
TEST(SimVersion, WrongSizedPacketsBreakTheStream)
{
    const struct {
        const char *name;
        cmpp::Version version;
        const char *packet;
        quint32 totalLength;
    } cases[] = {
        {"CONNECT cut short", cmpp::Version::V2_0,
         "00 00 00 14 00 00 00 01 00 00 00 07 39 30 31 32 33 34 00 00", 20},
        {"CONNECT with a byte more", cmpp::Version::V3_0,
         "00 00 00 28 00 00 00 01 00 00 00 01 39 30 31 32 33 34 58 24 C4 BB 55 7F E2 F9 F8 34"
         "94 E2 B1 8A 39 1E 30 12 2F 50 8E 00", 40},
        {"ACTIVE_TEST with a body", cmpp::Version::V3_0, "00 00 00 10 00 00 00 08 00 00 00 02 00 00 00 00",
         16},
        {"ACTIVE_TEST_RESP of 2 bytes", cmpp::Version::V2_0, "00 00 00 0E 80 00 00 08 00 00 00 02 00 00", 14},
        {"TERMINATE with a body", cmpp::Version::V2_0, "00 00 00 0D 00 00 00 02 00 00 00 02 00", 13},
    };
    for (const auto &c : cases) {
        ismg::IsmgConfig config;
        config.version = c.version;
        ismg::IsmgGateway gw(config);
        ASSERT_TRUE(gw.listen());
        SimClient client;
        ASSERT_TRUE(client.connectTo(gw.port())) << c.name;
        QSignalSpy broken(&gw, &ismg::IsmgGateway::brokenStream);
        client.send(hex(c.packet));
        EXPECT_TRUE(client.waitDisconnected()) << c.name;
        ASSERT_EQ(broken.size(), 1) << c.name;
        EXPECT_EQ(broken[0][1].toUInt(), c.totalLength) << c.name;
        EXPECT_EQ(gw.stats().brokenStreams, 1u) << c.name;
        EXPECT_EQ(gw.stats().loginsOk + gw.stats().loginsRefused, 0u) << c.name;
    }
}

} // namespace
