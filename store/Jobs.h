// The recording jobs, one per kind of record, each with the values it needs
// and the one call or copy it makes on a connection of its pool thread. A job
// travels through the journal as bytes (toBytes, then runJob decodes).
#pragma once

#include <QByteArray>
#include <QString>
#include "store/Database.h"
#include "store/Records.h"

namespace store {

// Stored in the journal: values never change meaning.
enum class JobKind : int {
    SubmitHistory = 1,
    SubmitError = 2,
    Deliver = 3,
    Report = 4,
    SubmitMark = 5,
    FlowControlRefusal = 6,
    SubmitFailure = 7,
};

enum class JobResult { Done, Retry, Drop }; // Drop: the bytes do not decode, retrying cannot help

// An accepted SUBMIT: CMPP2_SUBMITHISTORY(@SequenceID, @Msg_Id).
struct SubmitHistoryJob {
    qint64 SequenceId = 0; // the unsigned 32-bit Sequence_Id, never negative
    qint64 MsgId = 0;
    bool run(Connection &db, QString *error) const;
};

// A rejected SUBMIT: its CMPP2_Submit row copied into CMPP2_Submit_Error.
struct SubmitErrorJob {
    quint32 SequenceId = 0;
    quint32 Result = 0;
    bool run(Connection &db, QString *error) const;
};

// An inbound message: CMPP2_RECEIVEMESSAGE.
struct DeliverJob {
    InboundMessage Message;
    bool run(Connection &db, QString *error) const;
};

// A status report: CMPP2_RECEIVEREPORT.
struct ReportJob {
    StatusReport Report;
    bool run(Connection &db, QString *error) const;
};

// A row handed to the gateway: CMPP2_UPDATESUBMIT(@SubmitID, @MT_SequenceID).
// The queue ID is the row's ID text, passed as an integer when it is one.
// *ignored: the procedure answered Ignored 1, the row being another
// instance's (it took the row once our claim ran out: it went out twice). A
// procedure that returns no Ignored column (an SP's own) ignores nothing.
struct SubmitMark {
    QString queueId;
    quint32 sequenceId = 0;
    bool run(Connection &db, QString *error, bool *ignored = nullptr) const;
};

// A SUBMIT refused for flow control (Result 8): CMPP2_SUBMITRETRY puts the
// row back in the queue. When it does not (the tenth refusal), or the
// database has no such procedure (an SP's own), the row is copied into
// CMPP2_Submit_Error as any rejection is.
struct FlowControlRefusal {
    quint32 sequenceId = 0;
    bool run(Connection &db, QString *error) const;
};

// A submission given up for a reason of the program's own: copied into
// CMPP2_Submit_Error with the caller's (negative) code and text.
struct SubmitFailure {
    quint32 sequenceId = 0;
    qint64 errorCode = 0;
    QString errorInfo;
    bool run(Connection &db, QString *error) const;
};

QByteArray toBytes(const SubmitMark &job);
QByteArray toBytes(const FlowControlRefusal &job);
QByteArray toBytes(const SubmitFailure &job);
QByteArray toBytes(const SubmitHistoryJob &job);
QByteArray toBytes(const SubmitErrorJob &job);
QByteArray toBytes(const DeliverJob &job);
QByteArray toBytes(const ReportJob &job);

// One record's job, decoded from its bytes: only the member of its kind is set.
struct DecodedJob {
    JobKind kind = JobKind::SubmitHistory;
    SubmitHistoryJob history;
    SubmitErrorJob error;
    DeliverJob deliver;
    ReportJob report;
    SubmitMark mark;
    FlowControlRefusal refusal;
    SubmitFailure failure;
};
// False when the bytes do not decode as a job of this kind.
bool decodeJob(JobKind kind, const QByteArray &bytes, DecodedJob *out);

// A byte text of a record (GBK, as the gateway sent it) as the database
// gets it: never null.
QString recordText(const QByteArray &gbkBytes);

// What a job's procedure said besides success, for the recorder to pass on.
struct JobNotes {
    bool markIgnored = false; // a SubmitMark whose row another instance holds
};

// Decodes a job of this kind and runs it; *error names the job. *notes, when
// given, is filled in by a job that succeeds.
JobResult runJob(JobKind kind, const QByteArray &bytes, Connection &db, QString *error,
                 JobNotes *notes = nullptr);

// What the recorder needs to know of a job: records about one submission
// (its mark, history, error copies, refusals) share its Sequence_Id as their
// key and must reach the database in the order handed in; messages and
// reports have none. A mark also names its queue row.
struct JobInfo {
    bool keyed = false;
    quint32 key = 0;
    QString queueId; // marks only
};
JobInfo jobInfo(JobKind kind, const QByteArray &bytes);

} // namespace store
