// The pieces of the API that need no network: how a text becomes queue rows,
// what a handset number is, the webhook signature against bytes made by
// another tool, and the retry schedule.
#include <gtest/gtest.h>

#include "api/MessageRequest.h"
#include "api/WebhookSender.h"

namespace {

struct TextCase {
    const char *what;
    QString text;
    // With 0 only the refusal is checked, and the fields below are not looked at.
    int rows;     // 0: refused
    int msgFmt;
    int tpUdhi;
    // Counted in UTF-16 units, not characters: "hi " and an emoji make 3 + 2 = 5.
    int firstUnits;
};

} // namespace

TEST(ApiText, TextBecomesOneRowOrTheSegmentsOfALongMessage)
{
    const QString emoji = QStringLiteral("😀");
    // 70 Chinese characters take 140 GB bytes and fit one row; 71 are cut into UCS-2 segments of
    // 67 and 4. In the pair row the emoji holds units 67 and 68, so a cut after 67 would halve it,
    // and the first segment stops at 66. The longest text of 67-unit segments is 255 * 67 = 17085
    // units; one more is refused.
    const QList<TextCase> cases = {
        {"ASCII", QStringLiteral("hello"), 1, 15, 0, 5},
        {"GB text", QStringLiteral("你好，世界"), 1, 15, 0, 5},
        {"140 GB bytes", QString(70, QChar(u'中')), 1, 15, 0, 70},
        {"an emoji GB lacks", QStringLiteral("hi ") + emoji, 1, 8, 0, 5},
        {"71 GB characters: UCS-2 cannot hold them either", QString(71, QChar(u'中')), 2, 8, 1, 67},
        {"a pair on the segment's edge stays whole", QString(66, QChar(u'a')) + emoji + QStringLiteral("b")
                                                                                   + QString(10, QChar(u'€')),
         2, 8, 1, 66},
        {"255 segments", QString(255 * 67, QChar(u'中')), 255, 8, 1, 67},
        {"256 segments", QString(255 * 67 + 1, QChar(u'中')), 0, 0, 0, 0},
        {"empty", QString(), 0, 0, 0, 0},
        {"lone high surrogate", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), 0, 0, 0, 0},
        {"lone low surrogate at the end", QStringLiteral("a") + QChar(0xDC00), 0, 0, 0, 0},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), 0, 0, 0, 0},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        QList<store::ApiPart> parts;
        const auto problem = api::textParts(c.text, &parts);
        if (c.rows == 0) {
            EXPECT_TRUE(problem.has_value());
            continue;
        }
        // Assertions here and below end the whole test, not just the row, because the later lines
        // index into parts.
        ASSERT_FALSE(problem.has_value()) << problem->toStdString();
        ASSERT_EQ(parts.size(), c.rows);
        QString joined;
        for (int i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].msgFmt, c.msgFmt);
            EXPECT_EQ(parts[i].tpUdhi, c.tpUdhi);
            EXPECT_EQ(parts[i].pkTotal, c.rows);
            EXPECT_EQ(parts[i].pkNumber, i + 1);
            joined += parts[i].text;
        }
        EXPECT_EQ(parts[0].text.size(), c.firstUnits);
        // Joined in order, the segments must give back the text exactly, so no unit is lost,
        // repeated or replaced at a cut.
        EXPECT_EQ(joined, c.text);
    }
}

TEST(ApiText, HandsetNumbers)
{
    // The shortest and longest accepted here have 3 and 21 digits; the lists below refuse 2 and
    // 22. A leading plus is not counted as a digit, so "+12" is still too short.
    for (const char *good : {"13800138000", "+8613800138000", "106", "123456789012345678901"})
        EXPECT_TRUE(api::isHandsetNumber(QLatin1String(good))) << good;
    // Decoded as UTF-8 because one entry is written in full-width digits, which QChar::isDigit
    // would accept; only ASCII digits may pass.
    for (const char *bad : {"", "12", "+", "+12", "1380013800a", "138 0013 8000", "1234567890123456789012",
                            "８６１３８", "-13800138000"})
        EXPECT_FALSE(api::isHandsetNumber(QString::fromUtf8(bad))) << bad;
}

// Made with: printf '1700000000.[{"event_id":"1","type":"mo"}]' | openssl dgst -sha256 -hmac 'whsec-test'
TEST(Webhook, SignatureIsTheHmacOfTimeDotBody)
{
    // The digest covers the body byte for byte, so even an added space in the JSON calls for a new
    // expected value.
    EXPECT_EQ(api::webhookSignature("whsec-test", 1700000000, R"([{"event_id":"1","type":"mo"}])"),
              QByteArray("t=1700000000,v1=5bd37259b4a9ad123609b282db8214f0a768a4489f4d79ad35c45ecd9e571fac"));
}

TEST(Webhook, RetriesDoubleFromOneSecondUpToTenMinutes)
{
    // The delay is 1000 * 2^(tries - 1), capped at 600000: try 10 gives 512000, and try 11 would
    // give 1024000, so the cap applies. At 40 tries the factor 2^39 no longer fits 32 bits, and
    // the result must still be the cap.
    const QList<QPair<int, qint64>> schedule = {{1, 1000}, {2, 2000}, {3, 4000}, {10, 512000}, {11, 600000},
                                                {40, 600000}};
    for (const auto &[tries, delay] : schedule)
        EXPECT_EQ(api::retryDelayMs(tries, 1000, 600000), delay) << "after " << tries << " tries";
}
