#include "mo/LongMessageJoiner.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include "cmpp/Gbk.h"
#include "mo/DeliverTexts.h"
#include "store/PartStore.h"

namespace mo {
namespace {

// The one message a part belongs to. The reference's width is not part of
// it: a source number uses one kind of reference for one message.
QByteArray groupKey(const InboundMessage &m, const Concatenation &c)
{
    QByteArray key;
    QDataStream out(&key, QIODevice::WriteOnly);
    out << m.Src_terminal_Id << c.reference << c.total;
    return key;
}

// What a part keeps of its DELIVER: the fields of the row to be stored and
// its user data, undecoded, so that a character split between two parts
// joins up again.
QByteArray partPayload(const DecodedDeliver &d)
{
    const InboundMessage &m = d.message;
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out << quint8(1) // layout version
        << m.Msg_Id << m.Dest_Id << m.Service_Id << m.TP_pid << m.TP_udhi << m.Msg_Fmt << m.Src_terminal_Id
        << m.Registered_Delivery << m.Msg_Length << d.userData;
    return payload;
}

bool readPart(const QByteArray &payload, InboundMessage *m, QByteArray *userData)
{
    QDataStream in(payload);
    quint8 version = 0;
    in >> version;
    if (version != 1)
        return false;
    in >> m->Msg_Id >> m->Dest_Id >> m->Service_Id >> m->TP_pid >> m->TP_udhi >> m->Msg_Fmt
        >> m->Src_terminal_Id >> m->Registered_Delivery >> m->Msg_Length >> *userData;
    return in.status() == QDataStream::Ok;
}

// One message of the parts, in their order: the fields of the first, the
// user data of all, decoded at once when they share a coding (each part on
// its own otherwise). Msg_Length counts the joined user data, at most 255.
InboundMessage join(const QList<store::PartStore::Part> &parts)
{
    InboundMessage whole;
    QList<InboundMessage> fields;
    QList<QByteArray> data;
    for (const store::PartStore::Part &p : parts) {
        InboundMessage m;
        QByteArray userData;
        if (!readPart(p.payload, &m, &userData))
            continue;
        fields.append(m);
        data.append(userData);
    }
    if (fields.isEmpty())
        return whole;
    whole = fields.first();
    bool oneCoding = true;
    QByteArray all;
    for (int i = 0; i < fields.size(); ++i) {
        oneCoding = oneCoding && fields.at(i).Msg_Fmt == whole.Msg_Fmt;
        all += data.at(i);
    }
    if (oneCoding) {
        whole.Msg_Content = decodeContent(whole.Msg_Fmt, all);
    } else {
        whole.Msg_Content.clear();
        for (int i = 0; i < fields.size(); ++i)
            whole.Msg_Content += decodeContent(fields.at(i).Msg_Fmt, data.at(i));
    }
    whole.Msg_Length = quint8(qMin<qsizetype>(all.size(), 255));
    return whole;
}

} // namespace

LongMessageJoiner::LongMessageJoiner(int timeoutSeconds, Clock clock)
    : m_timeoutSeconds(timeoutSeconds), m_clock(std::move(clock))
{
}

qint64 LongMessageJoiner::now() const
{
    return m_clock ? m_clock() : QDateTime::currentSecsSinceEpoch();
}

LongMessageJoiner::Result LongMessageJoiner::offer(store::PartStore *book, const DecodedDeliver &d) const
{
    Result r;
    const Concatenation &c = d.concatenation;
    // A single part, or numbers that make no sense, cannot be joined with
    // anything: the message is stored as it came.
    if (d.kind != DeliverKind::Message || d.message.TP_udhi != 1 || !c.present || c.total < 2 || c.number < 1
        || c.number > c.total)
        return r;
    if (!book) {
        r.outcome = Outcome::Failed;
        r.error = QStringLiteral("no batch is open");
        return r;
    }
    const QString src = gbk::toUnicode(d.message.Src_terminal_Id);
    const QByteArray group = groupKey(d.message, c);
    bool added = false;
    if (!book->keepPart(group, c.number, now(), partPayload(d), &added, &r.error)) {
        r.outcome = Outcome::Failed;
        return r;
    }
    if (!added) {
        r.outcome = Outcome::Duplicate;
        r.logLine = duplicatePartText(src, c.number, c.total);
        return r;
    }
    QList<store::PartStore::Part> parts;
    if (!book->parts(group, &parts, &r.error)) {
        r.outcome = Outcome::Failed;
        return r;
    }
    if (parts.size() < c.total) {
        r.outcome = Outcome::Kept;
        r.logLine = partKeptText(src, c.number, c.total);
        return r;
    }
    if (!book->removeParts(group, &r.error)) {
        r.outcome = Outcome::Failed;
        return r;
    }
    r.outcome = Outcome::Joined;
    r.message = join(parts);
    r.logLine = joinedText(src, c.total);
    return r;
}

LongMessageJoiner::Released LongMessageJoiner::releaseExpired(store::PartStore *book) const
{
    Released out;
    if (!book) {
        out.ok = false;
        out.error = QStringLiteral("no batch is open");
        return out;
    }
    QList<QByteArray> groups;
    if (!book->partGroupsArrivedBy(now() - m_timeoutSeconds, &groups, &out.error)) {
        out.ok = false;
        return out;
    }
    for (const QByteArray &group : groups) {
        QList<store::PartStore::Part> parts;
        if (!book->parts(group, &parts, &out.error) || !book->removeParts(group, &out.error)) {
            out.ok = false;
            out.messages.clear();
            out.parts = 0;
            return out;
        }
        out.messages.append(join(parts));
        out.parts += int(parts.size());
    }
    if (!out.messages.isEmpty())
        out.logLine = expiredText(int(out.messages.size()), out.parts);
    return out;
}

} // namespace mo
