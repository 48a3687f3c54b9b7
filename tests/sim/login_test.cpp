// Login, link test, logout and the fault switches, over real loopback TCP.
#include "SimClient.h"

namespace {

// Each row sets up the gateway's account, sends one ready-made CONNECT and names the Status that
// must come back. The digest in connect is fixed bytes, so changing spId, secret or the Timestamp
// of a row means computing it again.
struct LoginCase {
    const char *name;
    const char *spId;
    const char *secret;
    const char *connect; // the whole CONNECT as sent
    // Expected at offset 12 of the answer; 0 also means that the client must count as logged in
    // afterwards, any other value that it must not.
    int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

// Authenticators computed outside the project: MD5(SP id + 9 zero bytes +
// secret + Timestamp as ten digits).
const LoginCase kLogins[] = {
    {"accepted", "901234", "secret",
     "00 00 00 27 00 00 00 01 00 00 00 01 39 30 31 32 33 34 58 24 C4 BB 55 7F E2 F9 F8 34"
     "94 E2 B1 8A 39 1E 20 12 2F 50 8E", 0},
    {"wrong secret", "901234", "secret",
     "00 00 00 27 00 00 00 01 00 00 00 02 39 30 31 32 33 34 65 1A 8D A4 AE 78 AE 4C 28 1E"
     "4D C2 78 F3 FC F4 20 12 2F 50 8E", 3},
    {"wrong Source_Addr", "901234", "secret",
     "00 00 00 27 00 00 00 01 00 00 00 03 39 30 31 32 33 35 58 24 C4 BB 55 7F E2 F9 F8 34"
     "94 E2 B1 8A 39 1E 20 12 2F 50 8E", 2},
    {"Version 0x30", "901234", "secret",
     "00 00 00 27 00 00 00 01 00 00 00 04 39 30 31 32 33 34 58 24 C4 BB 55 7F E2 F9 F8 34"
     "94 E2 B1 8A 39 1E 30 12 2F 50 8E", 4},
    // Timestamp 102030405: the digest takes the text "0102030405".
    {"Timestamp with a leading zero", "901234", "secret",
     "00 00 00 27 00 00 00 01 00 00 00 05 39 30 31 32 33 34 1C 39 DF 8B 9C 01 79 8A 8F 35"
     "C3 C7 85 CF 91 CE 20 06 14 DC 45", 0},
    // Source_Addr holds 6 bytes of the 10-byte SP id; the digest takes all 10.
    {"SP id longer than Source_Addr", "9012345678", "pw",
     "00 00 00 27 00 00 00 01 00 00 00 06 39 30 31 32 33 34 7A B6 E4 0B 58 7C 00 D0 67 03"
     "26 61 ED 06 8A 11 20 49 63 2B 77", 0},
    // A CONNECT cut short is no longer answered with Status 1: see
    // SimVersion.WrongSizedPacketsBreakTheStream.
};

// The totals checked in the test are exactly 1, so they hold only because every row runs on its
// own fixture object with fresh counters.
class LoginTest : public SimFixture, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, AnswersWithStatus)
{
    const LoginCase &c = GetParam();
    // The account is set per row because one of them uses a 10-byte SP id with another secret.
    configure([&](ismg::IsmgConfig &x) {
        x.spId = c.spId;
        x.secret = c.secret;
    });
    // The spy has to exist before the CONNECT goes out, or the signal could be missed.
    QSignalSpy checked(&gw, &ismg::IsmgGateway::loginChecked);
    const QByteArray connect = hex(c.connect);
    client.send(connect);
    const QByteArray r = client.next();
    // 30 bytes are the 12-byte header, Status, 16 bytes of AuthenticatorISMG and Version. This
    // must stop the test on a short or empty answer, since r[12] and r[29] are read below.
    ASSERT_EQ(r.size(), 30);
    // The answer repeats the CONNECT's Sequence_Id from bytes 8 to 11, so the third row expects 00
    // 00 00 03 there.
    EXPECT_EQ(hexOf(r.left(12)), hexOf(hex("00 00 00 1E 80 00 00 01") + connect.mid(8, 4)));
    EXPECT_EQ(int(uchar(r[12])), c.status);
    // The gateway states its own version: the row that sends 0x30 gets 0x20 back too.
    EXPECT_EQ(uchar(r[29]), 0x20);
    ASSERT_EQ(checked.size(), 1);
    EXPECT_EQ(checked[0][2].toInt(), c.status);
    EXPECT_EQ(gw.hasLoggedInClient(), c.status == 0);
    const ismg::IsmgStats s = gw.stats();
    // The login is counted once, as accepted or refused; together with the next check this also
    // fixes loginsRefused.
    EXPECT_EQ(s.loginsOk + s.loginsRefused, 1u);
    EXPECT_EQ(s.loginsOk, c.status == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sim, LoginTest, ::testing::ValuesIn(kLogins),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "Version 0x30" becomes "Version_0x30". Two case names
                             // that differ only in punctuation would collide.
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(uchar(ch)))
                                     ch = '_';
                             return n;
                         });

using SimLink = SimFixture;

// Compares all 30 bytes, including the digest at offsets 13 to 28 that AnswersWithStatus leaves
// out.
TEST_F(SimLink, AcceptedLoginCarriesAuthenticatorIsmg)
{
    client.send(goodConnect());
    // Status 0, MD5(00 + AuthenticatorSource + "secret"), Version 0x20.
    EXPECT_EQ(hexOf(client.next()),
              hexOf(hex("00 00 00 1E 80 00 00 01 00 00 00 01 00 9C 56 0C F0 AF C9 90 6D 2B E7"
                        "DC 23 F8 A6 C9 72 20")));
}

TEST_F(SimLink, ForcedStatusAndUnansweredConnect)
{
    // The CONNECT is a good one, so Status 5 can come only from this switch. The link must survive
    // the refusal, as the next CONNECT uses the same connection.
    configure([](ismg::IsmgConfig &c) { c.forceStatus = 5; });
    client.send(goodConnect());
    const QByteArray r = client.next();
    ASSERT_EQ(r.size(), 30);
    EXPECT_EQ(r[12], 5);

    // The value -1 lifts the forced status again, leaving noConnectResp as the only switch under
    // test.
    configure([](ismg::IsmgConfig &c) {
        c.forceStatus = -1;
        c.noConnectResp = true;
    });
    client.send(goodConnect());
    // The link test behind it is answered first: the CONNECT never will be.
    client.send(hex("00 00 00 0C 00 00 00 08 00 00 00 09"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 09 00")));
    EXPECT_EQ(gw.stats().loginsUnanswered, 1u);
    EXPECT_FALSE(gw.hasLoggedInClient());
}

TEST_F(SimLink, RefusedLoginClosesWhenAsked)
{
    // Changing the gateway's secret makes the digest of goodConnect() wrong, which gives Status 3.
    // The answer still has to arrive before the connection closes.
    configure([](ismg::IsmgConfig &c) {
        c.closeOnLoginFail = true;
        c.secret = "other";
    });
    client.send(goodConnect());
    EXPECT_EQ(client.next()[12], 3);
    EXPECT_TRUE(client.waitDisconnected());
}

TEST_F(SimLink, AnswersActiveTestWithThirteenBytes)
{
    // No login comes first: the link test is answered all the same, and requestsBeforeLogin
    // records it.
    client.send(hex("00 00 00 0C 00 00 00 08 00 00 00 07"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 07 00")));
    EXPECT_EQ(gw.stats().activeTestsReceived, 1u);
    EXPECT_EQ(gw.stats().requestsBeforeLogin, 1u); // not logged in yet
}

TEST_F(SimLink, SendsOwnActiveTestAndCountsAnswers)
{
    ASSERT_TRUE(client.login());
    QSignalSpy answered(&gw, &ismg::IsmgGateway::activeTestRespReceived);
    configure([](ismg::IsmgConfig &c) { c.activeTestPeriodMs = 20; });
    const QByteArray t = client.next();
    ASSERT_EQ(t.size(), 12);
    EXPECT_EQ(hexOf(t.left(8)), hexOf(hex("00 00 00 0C 00 00 00 08")));
    // Stops further tests, though more than one may have left within the 20 ms period already.
    // That is why activeTestsSent is checked with "at least 1", while the single answer below is
    // counted exactly.
    configure([](ismg::IsmgConfig &c) { c.activeTestPeriodMs = 0; });
    // The answer must carry the Sequence_Id of the gateway's own test, taken from bytes 8 to 11.
    client.send(hex("00 00 00 0D 80 00 00 08") + t.mid(8, 4) + hex("00"));
    ASSERT_TRUE(answered.wait(5000));
    EXPECT_EQ(answered[0][1].toUInt(), u32At(t, 8));
    EXPECT_GE(gw.stats().activeTestsSent, 1u);
    EXPECT_EQ(gw.stats().activeTestRespsReceived, 1u);
}

TEST_F(SimLink, AnswersTerminateThenCloses)
{
    // The answer repeats Sequence_Id 0x21 and must reach the client before the gateway closes the
    // connection.
    ASSERT_TRUE(client.login());
    client.send(hex("00 00 00 0C 00 00 00 02 00 00 00 21"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0C 80 00 00 02 00 00 00 21")));
    EXPECT_TRUE(client.waitDisconnected());
    EXPECT_EQ(gw.stats().terminatesReceived, 1u);
}

TEST_F(SimLink, SilentGatewayReadsButAnswersNothing)
{
    ASSERT_TRUE(client.login());
    configure([](ismg::IsmgConfig &c) { c.silent = true; });
    client.send(hex("00 00 00 0C 00 00 00 08 00 00 00 0A"));
    QSignalSpy received(&gw, &ismg::IsmgGateway::activeTestReceived);
    // Waits until the first test has really been read and ignored. Without this, silent could be
    // switched off too early and the test with Sequence_Id 0A would be answered after all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return gw.stats().ignoredWhileSilent == 1; }, 5000));
    configure([](ismg::IsmgConfig &c) { c.silent = false; });
    client.send(hex("00 00 00 0C 00 00 00 08 00 00 00 0B"));
    // The first answer that arrives is for the second test.
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 0B 00")));
    EXPECT_EQ(received.size(), 1);
}

TEST_F(SimLink, ImpossibleTotalLengthFromClientBreaksTheLink)
{
    QSignalSpy broken(&gw, &ismg::IsmgGateway::brokenStream);
    // Total_Length 5 is less than the 12-byte header, so the start of a next packet can't be found
    // and the gateway gives up the connection.
    client.send(hex("00 00 00 05 00 00 00 08 00 00 00 01"));
    EXPECT_TRUE(client.waitDisconnected());
    ASSERT_EQ(broken.size(), 1);
    EXPECT_EQ(broken[0][1].toUInt(), 5u);
    EXPECT_EQ(gw.stats().brokenStreams, 1u);
}

TEST_F(SimLink, UnknownCommandIsSkippedAndTheStreamStaysAligned)
{
    QSignalSpy unknown(&gw, &ismg::IsmgGateway::unknownPacket);
    // Command 6 has a Total_Length of 16, so its 4 body bytes must be skipped for the next packet
    // to start in the right place. Both go out in one send, and the only answer expected is for
    // Sequence_Id 2.
    client.send(hex("00 00 00 10 00 00 00 06 00 00 00 01 AA BB CC DD"
                    "00 00 00 0C 00 00 00 08 00 00 00 02"));
    EXPECT_EQ(hexOf(client.next()), hexOf(hex("00 00 00 0D 80 00 00 08 00 00 00 02 00")));
    ASSERT_EQ(unknown.size(), 1);
    EXPECT_EQ(unknown[0][1].toUInt(), 6u);
}

TEST_F(SimLink, SendsBadTotalLengthAndTerminateOnDemand)
{
    ASSERT_TRUE(client.login());
    gw.sendBadLength(8);
    const QByteArray bad = client.next(); // its Total_Length 8 cuts 8 bytes
    ASSERT_EQ(bad.size(), 8);
    EXPECT_EQ(hexOf(bad), hexOf(hex("00 00 00 08 00 00 00 08")));
    // Anything left behind the 8 bytes would otherwise be read as the start of the TERMINATE that
    // follows.
    client.buffer.clear();

    gw.sendTerminate();
    const QByteArray t = client.next();
    ASSERT_EQ(t.size(), 12);
    EXPECT_EQ(hexOf(t.left(8)), hexOf(hex("00 00 00 0C 00 00 00 02")));
    // The gateway closes after its TERMINATE is answered, with the Sequence_Id it chose itself.
    client.send(hex("00 00 00 0C 80 00 00 02") + t.mid(8, 4));
    EXPECT_TRUE(client.waitDisconnected());
}

TEST_F(SimLink, DropsNowAndOnAPeriod)
{
    ASSERT_TRUE(client.login());
    QSignalSpy gone(&gw, &ismg::IsmgGateway::clientDisconnected);
    gw.dropConnections();
    EXPECT_TRUE(client.waitDisconnected());
    // The signal may already have come while waitDisconnected() ran the event loop; wait() alone
    // would then sit out its 5 seconds for a second one.
    EXPECT_TRUE(gone.size() == 1 || gone.wait(5000));
    EXPECT_FALSE(gw.hasLoggedInClient());

    // This connection never logs in, so the periodic drop is shown to hit connections without a
    // login as well. It brings connects to 2, with the fixture's client as the first.
    SimClient second;
    ASSERT_TRUE(second.connectTo(gw.port()));
    configure([](ismg::IsmgConfig &c) { c.dropEveryMs = 30; });
    EXPECT_TRUE(second.waitDisconnected());
    configure([](ismg::IsmgConfig &c) { c.dropEveryMs = 0; });
    EXPECT_EQ(gw.stats().connects, 2u);
}

} // namespace

// One account, several connections: each logs in and its SUBMITs are recorded
// with the connection they came on. With a cap of 2 the third login is refused
// with Status 5 and its connection closed; once one of the two leaves, a new
// login is accepted again.
TEST_F(SimLink, SeveralConnectionsPerAccountUpToTheCap)
{
    configure([](ismg::IsmgConfig &c) { c.maxConnections = 2; });
    SimClient second, third;
    ASSERT_TRUE(client.login());
    ASSERT_TRUE(second.connectTo(gw.port()));
    ASSERT_TRUE(second.login());
    EXPECT_EQ(gw.loggedInCount(), 2);

    ASSERT_TRUE(third.connectTo(gw.port()));
    // The CONNECT itself is valid, so only the cap can cause the refusal.
    third.send(goodConnect());
    const QByteArray refused = third.next();
    ASSERT_EQ(refused.size(), 30);
    EXPECT_EQ(hexOf(refused.left(13)), hexOf(hex("00 00 00 1E 80 00 00 01 00 00 00 01 05")));
    EXPECT_TRUE(third.waitDisconnected());
    EXPECT_EQ(gw.loggedInCount(), 2);

    // Status reports go to the connection that logged in last, so a client
    // may see one before its own answer.
    auto submitResp = [](SimClient &c) {
        // An empty packet means that nothing more came. The loop then ends and the caller's size
        // check fails, rather than the test hanging.
        for (QByteArray p = c.next(); !p.isEmpty(); p = c.next())
            if (u32At(p, 4) == 0x80000004)
                return p;
        return QByteArray();
    };
    client.send(oneSubmit(7));
    // Waiting for this answer before the second client sends fixes the order of the records, so
    // submits()[0] belongs to the first client.
    ASSERT_EQ(submitResp(client).size(), 21);
    second.send(oneSubmit(8));
    ASSERT_EQ(submitResp(second).size(), 21);
    const QList<int> ids = gw.loggedInSessionIds();
    ASSERT_EQ(gw.submits().size(), 2);
    // The ids are expected in login order: client first, then second.
    EXPECT_EQ(gw.submits()[0].sessionId, ids[0]);
    EXPECT_EQ(gw.submits()[1].sessionId, ids[1]);
    EXPECT_NE(ids[0], ids[1]);

    second.socket.abort();
    // The gateway notices the abort only when its event loop runs. Logging in before the count has
    // dropped could still meet the cap and get Status 5.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gw.loggedInCount() == 1; }, 5000));
    SimClient fourth;
    ASSERT_TRUE(fourth.connectTo(gw.port()));
    EXPECT_TRUE(fourth.login());
}
