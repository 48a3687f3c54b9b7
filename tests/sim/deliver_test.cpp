// What the simulator pushes as CMPP_DELIVER (status reports, MO, bursts) and
// how it checks the DELIVER_RESPs that come back.
#include "SimClient.h"

namespace {

using SimDeliver = SimFixture;

// Builds the 21-byte answer (0x15): header 12, Msg_Id 8, Result 1. Sequence_Id and Msg_Id are
// copied from the DELIVER itself, so the tests get a correct echo and spoil single bytes of it
// where they need a wrong one.
QByteArray deliverResp(const QByteArray &deliver, quint8 result)
{
    return hex("00 00 00 15 80 00 00 05") + deliver.mid(8, 4) + deliver.mid(12, 8)
           + QByteArray(1, char(result));
}

TEST_F(SimDeliver, ReportCarriesTheMsgIdOfTheSubmitResp)
{
    ASSERT_TRUE(client.login());
    QSignalSpy checked(&gw, &ismg::IsmgGateway::deliverRespChecked);
    client.send(oneSubmit(0x11));
    const QByteArray resp = client.next();
    ASSERT_EQ(resp.size(), 21);
    // The fixture's clock and counter fix these bytes. Month 3, day 5, 09:07:02 packed into 4, 5,
    // 5, 6 and 6 bits give 32 A4 70 and the top two bits of 80; the last two bytes, 02 01, are the
    // sequence 513.
    EXPECT_EQ(hexOf(resp.mid(12, 8)), hexOf(hex("32 A4 70 80 01 2C 02 01")));

    // The report has a Msg_Id of its own, ending in 02 02, while MT_Msg_Id inside the content
    // repeats the one from the SUBMIT_RESP. The content is 8 + 7 + 10 + 10 + 21 + 4 = 60 bytes
    // (3C), the packet 12 + 65 + 60 + 8 = 145 (91).
    const QByteArray report = client.next();
    EXPECT_EQ(hexOf(report),
              hexOf(hex("00 00 00 91 00 00 00 05 00 00 00 01"
                        "32 A4 70 80 01 2C 02 02"                                         // Msg_Id
                        "31 30 36 35 38 30 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // Dest_Id
                        "48 45 4C 50 00 00 00 00 00 00"                                   // Service_Id
                        "00 00 00"                                        // TP_pid TP_udhi Msg_Fmt
                        "31 33 39 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 00"  // Src_terminal_Id
                        "01 3C"                                 // Registered_Delivery Msg_Length
                        "32 A4 70 80 01 2C 02 01"                                         // MT_Msg_Id
                        "44 45 4C 49 56 52 44"                                            // Stat
                        "32 34 30 33 30 35 30 39 30 37"                                   // Submit_time
                        "32 34 30 33 30 35 30 39 30 37"                                   // Done_time
                        "31 33 39 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 00"  // Dest_terminal_Id
                        "00 00 00 01"                                                     // SMSC_sequence
                        "00 00 00 00 00 00 00 00")));                                     // Reserve

    client.send(deliverResp(report, 0));
    ASSERT_TRUE(checked.wait(5000));
    // The signal's arguments used in these tests are 1 for Result, 2 for whether the answer was
    // well formed and 3 for the problem text.
    EXPECT_TRUE(checked[0][2].toBool());
    const ismg::IsmgStats s = gw.stats();
    EXPECT_EQ(s.reportsSent, 1u);
    EXPECT_EQ(s.deliverRespOk, 1u);
    EXPECT_EQ(s.deliversOutstanding, 0u);
}

TEST_F(SimDeliver, ConfiguredStatAndNoReportWhenNotAsked)
{
    configure([](ismg::IsmgConfig &c) { c.reportStat = "UNDELIV"; });
    ASSERT_TRUE(client.login());
    QByteArray noReport = oneSubmit(1);
    // Msg_Id takes 8 bytes of the body, Pk_total and Pk_number one each, which puts
    // Registered_Delivery at offset 10.
    noReport[12 + 10] = 0; // Registered_Delivery
    client.send(noReport + oneSubmit(2));
    EXPECT_EQ(u32At(client.next(), 8), 1u);
    EXPECT_EQ(u32At(client.next(), 8), 2u);
    const QByteArray report = client.next(); // only the second asked for one
    ASSERT_EQ(report.size(), 145);
    // The first SUBMIT used up 513 even without a report, so the second one's Msg_Id ends in 02 02
    // (514).
    EXPECT_EQ(hexOf(report.mid(12 + 65, 8)), hexOf(hex("32 A4 70 80 01 2C 02 02")));
    EXPECT_EQ(report.mid(12 + 65 + 8, 7), "UNDELIV");
}

TEST_F(SimDeliver, MoInEachCodingWaitsForALogin)
{
    // No client is logged in yet, so the three messages are held and must come out in the order
    // queued, with Sequence_Ids 1 to 3.
    gw.sendMo(1, 0, ismg::MoCoding::Gbk, QStringLiteral("你好"));
    gw.sendMo(1, 0, ismg::MoCoding::Ucs2, QStringLiteral("你好"));
    // ASCII has no form for the Chinese character, so it goes out as '?' (3F) and the content is 3
    // bytes long.
    gw.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("Hi你"));
    ASSERT_TRUE(client.login());
    const char *expected[] = {
        "00 00 00 59 00 00 00 05 00 00 00 01 32 A4 70 80 01 2C 02 01 31 30 36 35 38 30 30 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 4D 4F 00 00 00 00 00 00 00 00 00 00 0F 31 33 38 30 30 31"
        "33 38 30 30 30 00 00 00 00 00 00 00 00 00 00 00 04 C4 E3 BA C3 00 00 00 00 00 00 00 00",
        "00 00 00 59 00 00 00 05 00 00 00 02 32 A4 70 80 01 2C 02 02 31 30 36 35 38 30 30 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 4D 4F 00 00 00 00 00 00 00 00 00 00 08 31 33 38 30 30 31"
        "33 38 30 30 30 00 00 00 00 00 00 00 00 00 00 00 04 4F 60 59 7D 00 00 00 00 00 00 00 00",
        "00 00 00 58 00 00 00 05 00 00 00 03 32 A4 70 80 01 2C 02 03 31 30 36 35 38 30 30 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 4D 4F 00 00 00 00 00 00 00 00 00 00 00 31 33 38 30 30 31"
        "33 38 30 30 30 00 00 00 00 00 00 00 00 00 00 00 03 48 69 3F 00 00 00 00 00 00 00 00",
    };
    for (const char *e : expected)
        EXPECT_EQ(hexOf(client.next()), hexOf(hex(e)));
    EXPECT_EQ(gw.stats().mosSent, 3u);
}

// 70 UCS-2 characters are 140 bytes and would fill one message, but the 6-byte header leaves only
// 134, or 67 characters. The first segment is therefore 6 + 134 = 140 bytes and the second carries
// the other 3 characters in 6 + 6 = 12.
TEST_F(SimDeliver, LongMoGoesAsSegmentsBehindAUserDataHeader)
{
    ASSERT_TRUE(client.login());
    gw.sendMo(1, 0, ismg::MoCoding::Ucs2, QString(70, QChar(0x4E2D)), true);
    const QByteArray first = client.next(), second = client.next();
    ASSERT_EQ(first.size(), 12 + 65 + 140 + 8);
    ASSERT_EQ(second.size(), 12 + 65 + 12 + 8);
    for (const QByteArray &d : {first, second}) {
        // Msg_Id 8, Dest_Id 21, Service_Id 10 and TP_pid 1 put TP_udhi at body offset 40, with
        // Msg_Fmt right behind it.
        EXPECT_EQ(d[12 + 40], 1) << "TP_udhi";
        EXPECT_EQ(d[12 + 41], 8) << "Msg_Fmt";
    }
    EXPECT_EQ(uchar(first[12 + 64]), 140);
    // In the header, 00 is the message's reference, 02 the number of parts and 01 this part. Text
    // starts directly behind it.
    EXPECT_EQ(hexOf(first.mid(12 + 65, 8)), hexOf(hex("05 00 03 00 02 01 4E 2D")));
    // The slice begins at Msg_Length, so its first byte, 0C, is the 12 bytes of content.
    EXPECT_EQ(hexOf(second.mid(12 + 64, 13)),
              hexOf(hex("0C 05 00 03 00 02 02 4E 2D 4E 2D 4E 2D")));
}

// Two SUBMITs asking for reports arrive in one read: with no delay each
// report goes right behind its own SUBMIT_RESP, before the next SUBMIT_RESP.
TEST_F(SimDeliver, ReportDelayZeroIsRightBehindTheSubmitResp)
{
    configure([](ismg::IsmgConfig &c) { c.reportDelayMs = 0; });
    ASSERT_TRUE(client.login());
    client.send(oneSubmit(0x21) + oneSubmit(0x22));
    QList<QByteArray> order;
    // Bytes 4 to 11 are Command_Id and Sequence_Id, enough to tell the packets apart. Responses
    // repeat the client's numbers 21 and 22, while the reports count from 1 in the gateway's own
    // numbering.
    for (int i = 0; i < 4; ++i)
        order.append(client.next().mid(4, 8));
    EXPECT_EQ(hexOf(order.join()), hexOf(hex("80 00 00 04 00 00 00 21"
                                             "00 00 00 05 00 00 00 01"
                                             "80 00 00 04 00 00 00 22"
                                             "00 00 00 05 00 00 00 02")));
}

// Long MO with a 16-bit reference, the parts last first and part 1 twice.
TEST_F(SimDeliver, LongMoSixteenBitReferenceReversedAndDuplicated)
{
    configure([](ismg::IsmgConfig &c) {
        c.moReference16 = true;
        c.moPartsReversed = true;
        c.moDuplicatePart = 1;
    });
    ASSERT_TRUE(client.login());
    // 67 characters fill part 1 (133 bytes behind the 7-byte header: 66 whole characters), 1 is left.
    gw.sendMo(1, 0, ismg::MoCoding::Ucs2, QString(67, QChar(0x4E2D)), true);
    QList<QByteArray> parts;
    for (int i = 0; i < 3; ++i)
        parts.append(client.next());
    // Part 2 comes first because of the reversal: 7 header bytes and one character make length 9.
    // The 16-bit reference, 00 00, is what makes the header 7 bytes instead of 6.
    EXPECT_EQ(hexOf(parts[0].mid(12 + 64, 10)), hexOf(hex("09 06 08 04 00 00 02 02 4E 2D")));
    EXPECT_EQ(uchar(parts[1][12 + 64]), 7 + 132);
    EXPECT_EQ(hexOf(parts[1].mid(12 + 65, 9)), hexOf(hex("06 08 04 00 00 02 01 4E 2D")));
    // Compared from Msg_Length on, so Sequence_Id and Msg_Id play no part in whether the copy
    // counts as equal.
    EXPECT_EQ(hexOf(parts[2].mid(12 + 64)), hexOf(parts[1].mid(12 + 64))) << "part 1 again";
    // A second message must move the reference on to 00 01. Three characters fit in one part, yet
    // the header is still there and reads 1 of 1.
    gw.sendMo(1, 0, ismg::MoCoding::Ucs2, QStringLiteral(u"下一条"), true);
    EXPECT_EQ(hexOf(client.next().mid(12 + 65, 7)), hexOf(hex("06 08 04 00 01 01 01")));
}

TEST_F(SimDeliver, EveryDeliverRespIsChecked)
{
    ASSERT_TRUE(client.login());
    // `answer` turns the received DELIVER into the response to send. `ok` is about form only: a
    // Result of 9 in a correct echo is still well formed, and `result` is compared just for those
    // cases.
    struct Case {
        const char *name;
        std::function<QByteArray(const QByteArray &deliver)> answer;
        bool ok;
        int result;
        const char *problem;
    } cases[] = {
        {"echo, Result 0", [](const QByteArray &d) { return deliverResp(d, 0); }, true, 0, ""},
        {"echo, Result 9", [](const QByteArray &d) { return deliverResp(d, 9); }, true, 9, ""},
        {"22 bytes",
         [](const QByteArray &d) {
             QByteArray r = deliverResp(d, 0) + hex("00");
             // Total_Length is raised along with the extra byte, so the packet is still cut
             // correctly from the stream and it is the length check that refuses it.
             r[3] = 22;
             return r;
         },
         false, 0, "length 22"},
        {"Msg_Id reversed",
         [](const QByteArray &d) {
             QByteArray r = deliverResp(d, 0);
             std::reverse(r.begin() + 12, r.begin() + 20);
             return r;
         },
         false, 0, "Msg_Id echo"},
        {"unknown Sequence_Id",
         [](const QByteArray &d) {
             QByteArray r = deliverResp(d, 0);
             // Moves the number to one that no outstanding DELIVER has, so the answer cannot be
             // matched and the real DELIVER stays open.
             r[11] = char(r[11] + 100);
             return r;
         },
         false, 0, "unknown Sequence_Id"},
    };
    ismg::DeliverFields f;
    // Eight different bytes, so that reversing them in the Msg_Id case really changes the value.
    f.msgId = hex("01 02 03 04 05 06 07 08");
    f.srcTerminalId = "13800138000";
    f.content = "x";
    for (const Case &c : cases) {
        // A new spy for each case keeps checked[0] the signal of that case.
        QSignalSpy checked(&gw, &ismg::IsmgGateway::deliverRespChecked);
        // The return value is the Sequence_Id the packet carries, as the comparison below
        // confirms. The Msg_Id given in the fields goes out unchanged.
        const quint32 seq = gw.sendDeliver(f);
        ASSERT_NE(seq, 0u);
        const QByteArray d = client.next();
        ASSERT_EQ(u32At(d, 8), seq);
        EXPECT_EQ(hexOf(d.mid(12, 8)), hexOf(hex("01 02 03 04 05 06 07 08")));
        client.send(c.answer(d));
        ASSERT_TRUE(checked.wait(5000)) << c.name;
        EXPECT_EQ(checked[0][2].toBool(), c.ok) << c.name;
        EXPECT_EQ(checked[0][3].toString(), QString::fromLatin1(c.problem)) << c.name;
        if (c.ok) {
            EXPECT_EQ(checked[0][1].toInt(), c.result) << c.name;
        }
    }
    ismg::IsmgStats s = gw.stats();
    EXPECT_EQ(s.deliverRespOk, 1u);
    EXPECT_EQ(s.deliverRespNonZero, 1u);
    // Wrong length, wrong Msg_Id and unknown number. The first two still close their DELIVER,
    // which is why only one is left outstanding below.
    EXPECT_EQ(s.deliverRespBad, 3u);
    EXPECT_EQ(s.deliversOutstanding, 1u); // the one answered under a wrong number

    QSignalSpy gone(&gw, &ismg::IsmgGateway::clientDisconnected);
    // Dropping the connection turns the DELIVER still open into an unanswered one, so the count
    // moves from one statistic to the other.
    client.socket.abort();
    ASSERT_TRUE(gone.wait(5000));
    s = gw.stats();
    EXPECT_EQ(s.deliversUnanswered, 1u);
    EXPECT_EQ(s.deliversOutstanding, 0u);
}

TEST_F(SimDeliver, RefusedDeliverComesAgainWithTheSameMsgId)
{
    configure([](ismg::IsmgConfig &c) { c.redeliverMs = 10; });
    ASSERT_TRUE(client.login());
    gw.sendMo(1, 0, ismg::MoCoding::Ascii, "again");
    const QByteArray first = client.next();
    // A nonzero Result is what triggers the repeat, here after 10 ms.
    client.send(deliverResp(first, 9));
    const QByteArray second = client.next();
    ASSERT_EQ(second.size(), first.size());
    EXPECT_NE(u32At(second, 8), u32At(first, 8));
    // Everything behind the header is the same, Msg_Id included; only the Sequence_Id is new. A
    // receiver can thus recognise the repeat by its Msg_Id.
    EXPECT_EQ(hexOf(second.mid(12)), hexOf(first.mid(12)));
    EXPECT_EQ(gw.stats().redeliveries, 1u);
}

TEST_F(SimDeliver, ReportReachesTheNextClientAfterADrop)
{
    configure([](ismg::IsmgConfig &c) {
        c.reportDelayMs = 20;
        c.redeliverMs = 20; // covers a report written just before the drop was seen
    });
    ASSERT_TRUE(client.login());
    client.send(oneSubmit(1));
    // The SUBMIT_RESP is read first, so the message is known to be accepted before the connection
    // goes away with its report still due.
    ASSERT_EQ(client.next().size(), 21);
    client.socket.abort();

    SimClient second;
    ASSERT_TRUE(second.connectTo(gw.port()));
    ASSERT_TRUE(second.login());
    const QByteArray report = second.next();
    ASSERT_EQ(report.size(), 145);
    EXPECT_EQ(hexOf(report.mid(12 + 65, 8)), hexOf(hex("32 A4 70 80 01 2C 02 01")));
}

TEST_F(SimDeliver, BurstKeepsItsWindowAndMeasuresLatency)
{
    ASSERT_TRUE(client.login());
    QSignalSpy finished(&gw, &ismg::IsmgGateway::burstFinished);
    // 40 DELIVERs, at most 4 of them unanswered at a time, and 50 percent status reports, which
    // gives the 20 counted below.
    ASSERT_TRUE(gw.startBurst(40, 4, 50));
    EXPECT_FALSE(gw.startBurst(1)); // one at a time

    // Read but deliberately not answered, so that the window stays full for the link test.
    QList<QByteArray> first;
    for (int i = 0; i < 4; ++i)
        first << client.next();
    // A full window: the link test is answered before any fifth DELIVER.
    client.send(hex("00 00 00 0C 00 00 00 08 00 00 00 63"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 63 00")));

    int reports = 0, delivers = 0;
    for (const QByteArray &d : first) {
        // Registered_Delivery, at body offset 63, is 1 in a status report and 0 in an MO.
        reports += d[12 + 63] == 1;
        ++delivers;
        // Each answer frees a place in the window; without it the burst would stall at four.
        client.send(deliverResp(d, 0));
    }
    while (delivers < 40) {
        const QByteArray d = client.next();
        ASSERT_EQ(u32At(d, 4), 5u);
        reports += d[12 + 63] == 1;
        ++delivers;
        client.send(deliverResp(d, 0));
    }
    // The signal may already have come while packets were being read, and wait() would then sit
    // out its timeout for a second one. Hence the look at the count first.
    ASSERT_TRUE(finished.size() == 1 || finished.wait(5000));
    const auto b = finished[0][0].value<ismg::BurstStats>();
    EXPECT_EQ(reports, 20);
    EXPECT_EQ(b.requested, 40u);
    EXPECT_EQ(b.sent, 40u);
    EXPECT_EQ(b.answered, 40u);
    EXPECT_EQ(b.bad + b.nonZero + b.unanswered, 0u);
    // Exact latencies depend on the machine, so only their order and a maximum above zero are
    // checked.
    EXPECT_LE(b.p50Us, b.p99Us);
    EXPECT_LE(b.p99Us, b.maxUs);
    EXPECT_GT(b.maxUs, 0);
    EXPECT_FALSE(gw.burstRunning());
}

} // namespace
