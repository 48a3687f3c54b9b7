// Splitting scripts and procedure bodies, and :name parameters.
#include <gtest/gtest.h>

#include "store/SqlText.h"

namespace {

// Each row is one call of splitSqlStatements(): the script is the input, statements the exact list
// expected back, and name the suffix of the test's name.
struct SplitCase {
    const char *name;
    const char *script;
    QStringList statements;
};

// A semicolon splits only outside literals, quoted names, comments and dollar-quoted bodies. A
// comment ahead of a statement stays part of it, while a stretch of nothing but comments or blanks
// yields no statement. The $1 in the tagged row must not be taken for an opening dollar quote.
const SplitCase kSplit[] = {
    {"Plain", "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
    {"NoFinalSemicolon", "SELECT 1;\n  SELECT 2  ", {"SELECT 1", "SELECT 2"}},
    {"SemicolonInString", "INSERT INTO t VALUES ('a;b'); SELECT 'it''s;'", {"INSERT INTO t VALUES ('a;b')", "SELECT 'it''s;'"}},
    {"SemicolonInQuotedName", "SELECT \"a;b\", [c;d], `e;f` FROM t", {"SELECT \"a;b\", [c;d], `e;f` FROM t"}},
    {"Comments", "-- first; still a comment\nSELECT 1 /* ; */; -- trailing ;\n/* only ; a comment */;",
     {"-- first; still a comment\nSELECT 1 /* ; */"}},
    {"DollarQuotedBody", "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ DELETE FROM t; DELETE FROM u; $$; SELECT 1",
     {"CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ DELETE FROM t; DELETE FROM u; $$", "SELECT 1"}},
    {"TaggedDollarQuote", "DO $body$ BEGIN PERFORM 1; END $body$; SELECT $1", {"DO $body$ BEGIN PERFORM 1; END $body$", "SELECT $1"}},
    {"Blank", " ;\n; ", {}},
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Statements)
{
    EXPECT_EQ(store::splitSqlStatements(QString::fromUtf8(GetParam().script)), GetParam().statements);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Scripts, SplitTest, ::testing::ValuesIn(kSplit),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PositionalTest, NamesBecomeMarksOutsideQuotesAndComments)
{
    // The input mixes three real parameters with colons that must survive: one in a literal, one
    // in a time, one in a comment and the double colon of a cast.
    const store::PositionalStatement p = store::toPositional(QStringLiteral(
        "UPDATE t SET a = :Msg_Id, b = ':not_me', c = datetime('12:30') -- :nor_me\n"
        " WHERE s = :SequenceID AND m = :msg_id AND x::text = 'y'"));
    EXPECT_EQ(p.sql, QStringLiteral("UPDATE t SET a = ?, b = ':not_me', c = datetime('12:30') -- :nor_me\n"
                                    " WHERE s = ? AND m = ? AND x::text = 'y'"));
    // There is one entry per mark, in order, so a name used twice is listed twice and values can
    // be bound by position.
    EXPECT_EQ(p.params, (QStringList{"msg_id", "sequenceid", "msg_id"}));
}

TEST(PositionalTest, ParameterNamesCompareWithoutCaseOrPrefix)
{
    for (const char *n : {"@Msg_ID", "msg_id", ":MSG_ID", " @msg_Id "})
        EXPECT_EQ(store::normalizeParameterName(QString::fromLatin1(n)), QStringLiteral("msg_id")) << n;
}

// Read-only procedures run without taking the write lock: only plain SELECTs
// (after comments) count as read-only.
TEST(PositionalTest, SelectStatementsAreRecognisedPastComments)
{
    // SELECTED_ROWS shows that the whole word must match. The WITH row is refused because such a
    // statement can end in a DELETE.
    const struct {
        const char *sql;
        bool select;
    } cases[] = {
        {"SELECT 1", true},
        {"  -- the queue\n/* rows */ select ID FROM q", true},
        {"SELECTED_ROWS", false},
        {"INSERT INTO t SELECT 1", false},
        {"-- SELECT\nUPDATE t SET a = 1", false},
        {"WITH x AS (SELECT 1) DELETE FROM t", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store::isSelectStatement(QString::fromLatin1(c.sql)), c.select) << c.sql;
}

} // namespace
