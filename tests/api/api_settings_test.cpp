// cmpp2sp --check on the API's settings: each fault on one line, and no
// token or webhook secret ever in the output.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/SettingsCheck.h"

namespace {

// One row is one run of the checker on its own ini file and, where tokens is not empty, its own
// ApiTokens file.
struct Case {
    const char *what;
    // Appended straight after the fixed keys of [Option], so these lines belong to that section
    // and need no header of their own.
    QString extra;     // ini lines
    QByteArray tokens; // ApiTokens content; empty: no file
    // Applied only when a token file is written; the row with empty tokens ignores it.
    QFile::Permissions mode;
    QString expect;    // a problem line containing this; empty: no API problem
};

} // namespace

TEST(ApiSettingsCheck, EachFaultIsOneLineAndSecretsAreNeverShown)
{
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    // The last check in the loop searches for this same token text, so change both together or
    // that check can no longer fail.
    const QByteArray tokens = "app token-abcdefghijklmnop rate=50\n";
    const QList<Case> cases = {
        {"all well", QStringLiteral("ApiPort=8080\r\nMoWebhookUrl=https://app.example/mo\r\nWebhookSecret=s3cr3t-hook\r\n"),
         tokens, owner, QString()},
        {"port out of range", QStringLiteral("ApiPort=70000\r\n"), tokens, owner,
         QStringLiteral("ApiPort=70000 is outside 0-65535")},
        {"address", QStringLiteral("ApiPort=8080\r\nApiAddress=localhost\r\n"), tokens, owner,
         QStringLiteral("ApiAddress=localhost is not an IP address")},
        {"token file open to others", QStringLiteral("ApiPort=8080\r\n"), tokens, owner | QFile::ReadOther,
         QStringLiteral("open to group or others")},
        {"token file missing", QStringLiteral("ApiPort=8080\r\n"), QByteArray(), owner,
         QStringLiteral("cannot be read; the API does not start")},
        {"certificate alone", QStringLiteral("ApiPort=8080\r\nApiCertificate=api.crt\r\n"), tokens, owner,
         QStringLiteral("ApiCertificate and ApiPrivateKey go together")},
        {"webhook URL", QStringLiteral("MoWebhookUrl=ftp://x/y\r\nWebhookSecret=s3cr3t-hook\r\n"), tokens, owner,
         QStringLiteral("MoWebhookUrl=ftp://x/y is not an http:// or https:// URL")},
        {"webhook without a secret", QStringLiteral("ReportWebhookUrl=http://127.0.0.1:9/r\r\n"), tokens, owner,
         QStringLiteral("ReportWebhookUrl is set but WebhookSecret is empty")},
        {"secret in a URL is masked", QStringLiteral("MoWebhookUrl=s3cr3t-hook\r\nWebhookSecret=s3cr3t-hook\r\n"),
         tokens, owner, QStringLiteral("MoWebhookUrl=*** is not an http:// or https:// URL")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each row: a token file left by an earlier row would spoil the
        // missing-file case.
        QTemporaryDir home;
        QFile ini(home.filePath(QStringLiteral("CMPP2.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(("[Option]\r\nSPCorpID=901234\r\nPasswd=pw\r\nAdoConn=sqlite:CMPP2.db\r\n" + c.extra).toUtf8());
        // Closing flushes the buffered writes, so the checker, which is given only the file name,
        // finds the whole text on disk.
        ini.close();
        if (!c.tokens.isEmpty()) {
            QFile t(home.filePath(QStringLiteral("ApiTokens")));
            ASSERT_TRUE(t.open(QIODevice::WriteOnly));
            t.write(c.tokens);
            t.close();
            // Set explicitly because the mode of a newly created file depends on the umask of
            // whoever runs the test.
            t.setPermissions(c.mode);
        }
        const SettingsCheckReport r = checkSettingsFile(ini.fileName(), home.path());
        const QString all = r.problems.join(u'\n');
        // A faulty row needs exactly one line with the expected text: none or two fail, while
        // problems worded otherwise go unnoticed.
        if (c.expect.isEmpty())
            EXPECT_TRUE(r.ok()) << all.toStdString();
        else
            EXPECT_EQ(r.problems.filter(c.expect).size(), 1) << all.toStdString();
        // Matters most in the last row, where the URL is itself the secret: quoting it as the
        // other URL fault does would print it, hence the expected ***.
        EXPECT_FALSE(all.contains(QStringLiteral("s3cr3t-hook")));
        EXPECT_FALSE(all.contains(QStringLiteral("token-abcdefghijklmnop")));
    }
}
