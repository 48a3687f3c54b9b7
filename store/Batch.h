// Set-based recording: a batch of records applied with one procedure call
// per kind (marks, answers, refusals, error copies, reports, inbound
// messages) instead of one per record, through the CMPP2_*_BATCH procedures
// a database may carry beside the per-row ones. Each batch procedure has the
// effect of its per-row procedure applied record by record; the records are
// cut into rounds so that no call holds two records the per-row procedures
// would have to see one after the other.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>
#include <vector>

#include "store/Database.h"
#include "store/Jobs.h"

namespace store {

// The batch procedures, every one of which a database must have for the
// batch form to be used.
const QStringList &batchProcedureNames();

// Whether this database has all of them; *missing (when given) names those it lacks.
bool hasBatchProcedures(Connection &db, bool *has, QString *error, QStringList *missing = nullptr);

// Whether a connection's database has the batch form: asked once per connection.
class BatchForms {
public:
    bool available(Connection &db);
    void forget() { m_known.reset(); } // the connection was closed
    bool knownAvailable() const { return m_known.value_or(false); } // without asking
private:
    std::optional<bool> m_known;
};

struct BatchRecord {
    JobKind kind = JobKind::SubmitHistory;
    const QByteArray *payload = nullptr;
    // The queue row an answer, refusal or error copy is about, when the
    // caller knows it from the row's mark (applied in an earlier batch);
    // null or empty when unknown.
    const QString *queueId = nullptr;
};

// Applies the records with the batch procedures inside the caller's open
// transaction, keeping the order of records about one submission. On
// success every record's result is Done, or Drop for one whose bytes do not
// decode, and *notes says which marks another instance held. False on the
// first failed call (*error says which): the caller rolls back.
bool applyBatch(Connection &db, const std::vector<BatchRecord> &records, std::vector<JobResult> *results,
                std::vector<JobNotes> *notes, QString *error);

} // namespace store
