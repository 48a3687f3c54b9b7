// SUBMIT handling: the answer and its Msg_Id, the Result switches, late and
// missing answers, and the write-shaping faults.
#include "SimClient.h"

namespace {

using SimSubmit = SimFixture;

TEST_F(SimSubmit, AnswersWithMsgIdInGatewayLayoutAndKeepsTheRecord)
{
    ASSERT_TRUE(client.login());
    // Connected before the SUBMIT is sent, so that its signal can't be missed.
    QSignalSpy received(&gw, &ismg::IsmgGateway::submitReceived);
    client.send(oneSubmit(0x11));
    // 2024-03-05 09:07:02, gateway code 300, sequence 513.
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 15 80 00 00 04 00 00 00 11 32 A4 70 80 01 2C 02 01 00")));

    ASSERT_EQ(gw.submits().size(), 1);
    const ismg::SubmitRecord &r = gw.submits()[0];
    EXPECT_EQ(r.sequenceId, 0x11u);
    // 159 bytes of header and fixed fields with one destination, plus 4 bytes of content.
    EXPECT_EQ(r.totalLength, 163u);
    EXPECT_EQ(r.registeredDelivery, 1);
    EXPECT_EQ(r.serviceId, "HELP");
    EXPECT_EQ(r.feeTerminalId, "13800138000");
    EXPECT_EQ(r.msgFmt, 15);
    EXPECT_EQ(r.msgSrc, "901234");
    EXPECT_EQ(r.feeType, "01");
    EXPECT_EQ(r.feeCode, "10");
    EXPECT_TRUE(r.validTime.isEmpty());
    EXPECT_EQ(r.srcId, "1065800");
    EXPECT_EQ(r.dest(), "13912345678");
    EXPECT_EQ(hexOf(r.content), hexOf(hex("C4 E3 BA C3")));
    EXPECT_TRUE(r.udh.isEmpty());
    EXPECT_EQ(hexOf(r.msgId), hexOf(hex("32 A4 70 80 01 2C 02 01")));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0][0].value<ismg::SubmitRecord>().sequenceId, 0x11u);
    EXPECT_EQ(gw.stats().submitResults.value(0), 1u);
}

TEST_F(SimSubmit, ResultSwitches)
{
    struct Case {
        const char *name;
        std::function<void(ismg::IsmgConfig &)> set;
        // A flow limit of 2 refuses the third and fourth SUBMIT with 8, provided that all four
        // fall within the same second. The content of oneSubmit() is 4 bytes long, so a maximum of
        // 3 refuses every one with 6.
        QList<int> results; // of four SUBMITs in a row
    } cases[] = {
        {"every 2nd gets 9", [](ismg::IsmgConfig &c) { 
             c.resultEveryN = 2;
             c.resultValue = 9;
         },
         {0, 9, 0, 9}},
        {"flow limit 2 per second", [](ismg::IsmgConfig &c) { c.flowLimitPerSecond = 2; },
         {0, 0, 8, 8}},
        {"content above 3 bytes", [](ismg::IsmgConfig &c) { c.maxContentLength = 3; },
         {6, 6, 6, 6}},
    };
    ASSERT_TRUE(client.login());
    for (const Case &c : cases) {
        ismg::IsmgGateway fresh; // counters start again for each case
        fresh.setConfig([&] {
            ismg::IsmgConfig x;
            c.set(x);
            x.keptSubmitsLimit = 2;
            // Without reports the packet after each SUBMIT is its answer; a report could otherwise
            // be taken for it.
            x.sendReports = false;
            return x;
        }());
        ASSERT_TRUE(fresh.listen());
        SimClient cl;
        ASSERT_TRUE(cl.connectTo(fresh.port()));
        ASSERT_TRUE(cl.login());
        QList<int> got;
        for (quint32 seq = 1; seq <= 4; ++seq) {
            cl.send(oneSubmit(seq));
            const QByteArray r = cl.next();
            ASSERT_EQ(r.size(), 21) << c.name;
            EXPECT_EQ(u32At(r, 8), seq);
            got << int(uchar(r[20]));
            if (r[20] != 0) { // a refused SUBMIT gets no Msg_Id
                // The Msg_Id field keeps its 8 bytes in a refusal but is all zero, so the answer
                // is 21 bytes long either way.
                EXPECT_EQ(hexOf(r.mid(12, 8)), hexOf(hex("00 00 00 00 00 00 00 00")));
            }
        }
        EXPECT_EQ(got, c.results) << c.name;
        ASSERT_EQ(fresh.submits().size(), 2); // bounded to the latest two
        // The records run from oldest to newest, leaving Sequence_Ids 3 and 4. Refused SUBMITs are
        // kept as well: in the last case all four are.
        EXPECT_EQ(fresh.submits()[1].sequenceId, 4u);
    }
}

TEST_F(SimSubmit, LateAndMissingAnswersFallBehindALinkTest)
{
    ASSERT_TRUE(client.login());
    configure([](ismg::IsmgConfig &c) {
        c.respDelayMs = 50;
        c.sendReports = false;
    });
    // Both packets go out in one send with the SUBMIT in front, so the link test can be answered
    // first only if the delay holds back the SUBMIT's answer and nothing else.
    client.send(oneSubmit(1) + hex("00 00 00 0C 00 00 00 08 00 00 00 02"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 02 00")));
    const QByteArray late = client.next();
    ASSERT_EQ(late.size(), 21);
    EXPECT_EQ(u32At(late, 8), 1u);

    configure([](ismg::IsmgConfig &c) {
        c.respDelayMs = 0;
        c.noSubmitResp = true;
    });
    client.send(oneSubmit(3) + hex("00 00 00 0C 00 00 00 08 00 00 00 04"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 04 00")));
    // Both SUBMITs are counted as received, but only the late answer to the first was ever sent.
    EXPECT_EQ(gw.stats().submits, 2u);
    EXPECT_EQ(gw.stats().submitRespsSent, 1u);
}

TEST_F(SimSubmit, SplitWritesStillCarryWholePackets)
{
    ASSERT_TRUE(client.login());
    configure([](ismg::IsmgConfig &c) {
        c.splitBytes = 1;
        c.sendReports = false;
    });
    // The login has already caused reads, so only the difference from here on counts.
    const int readsBefore = client.readyReads;
    client.send(oneSubmit(5) + hex("00 00 00 0C 00 00 00 08 00 00 00 06"));
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 15 80 00 00 04 00 00 00 05 32 A4 70 80 01 2C 02 01 00")));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 06 00")));
    // 34 bytes in two packets arrived in many pieces.
    EXPECT_GT(client.readyReads - readsBefore, 2);
}

TEST_F(SimSubmit, JoinedPacketsLeaveInOneWrite)
{
    // The 60-second wait is far longer than any wait in this test, so only the third packet can
    // release the held answers. There is no login here, as its answer would count towards the
    // three.
    configure([](ismg::IsmgConfig &c) {
        c.joinPackets = 3;
        c.joinWaitMs = 60000;
    });
    QSignalSpy received(&gw, &ismg::IsmgGateway::activeTestReceived);
    for (int seq = 1; seq <= 3; ++seq) {
        QByteArray t = hex("00 00 00 0C 00 00 00 08 00 00 00 00");
        t[11] = char(seq);
        client.send(t);
        // Each test is seen by the gateway before the next is sent, so the answers are joined by
        // the gateway and not because the requests arrived together.
        ASSERT_TRUE(received.wait(5000));
    }
    // Three answers of 13 bytes. The socket is polled directly and not through next(), so that all
    // 39 bytes are still there for the readAll() below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.socket.bytesAvailable() >= 39; }, 5000));
    EXPECT_EQ(client.readyReads, 1);
    EXPECT_EQ(hexOf(client.socket.readAll()),
              hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 01 00"
                        "00 00 00 0D 80 00 00 08 00 00 00 02 00"
                        "00 00 00 0D 80 00 00 08 00 00 00 03 00")));
}

} // namespace
