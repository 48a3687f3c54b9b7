// The four recording jobs, one per kind of event, each with the values it
// needs and the one call or copy it makes on a connection of its pool thread.
// A job travels through the journal as bytes (toBytes/fromBytes).
#pragma once

#include <QByteArray>
#include <QString>
#include "store/Database.h"
#include "store/Records.h"

namespace store {

enum class JobKind : int { SubmitHistory = 1, SubmitError = 2, Deliver = 3, Report = 4 };

enum class JobResult { Done, Retry, Drop }; // Drop: the bytes do not decode, retrying cannot help

// An accepted SUBMIT: CMPP2_SUBMITHISTORY(@SequenceID, @Msg_Id).
struct TSubmitHistoryThread {
    qint64 SequenceId = 0; // the unsigned 32-bit Sequence_Id, never negative
    qint64 MsgId = 0;
    bool run(Connection &db, QString *error) const;
};

// A rejected SUBMIT: its CMPP2_Submit row copied into CMPP2_Submit_Error.
struct SubmitRespErrorProc {
    quint32 SequenceId = 0;
    quint32 Result = 0;
    bool run(Connection &db, QString *error) const;
};

// An inbound message: CMPP2_RECEIVEMESSAGE.
struct TDeliverThread {
    TReceiveShortMessage Message;
    bool run(Connection &db, QString *error) const;
};

// A status report: CMPP2_RECEIVEREPORT.
struct TReportThread {
    TReceiveReport Report;
    bool run(Connection &db, QString *error) const;
};

QByteArray toBytes(const TSubmitHistoryThread &job);
QByteArray toBytes(const SubmitRespErrorProc &job);
QByteArray toBytes(const TDeliverThread &job);
QByteArray toBytes(const TReportThread &job);

// Decodes a job of this kind and runs it; *error names the job.
JobResult runJob(JobKind kind, const QByteArray &bytes, Connection &db, QString *error);

} // namespace store
