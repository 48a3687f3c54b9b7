// What the controller counts for the metrics endpoint: totals over the life of
// the process, which Start does not reset (the panels' counts it does reset).
// Main thread only, except the histogram, which is safe to read anywhere.
#pragma once

#include <QByteArrayView>
#include <QMap>

#include "app/Metrics.h"
#include "cmpp/Packets.h"

class TrafficCounters {
public:
    // A SUBMIT_RESP, counted by its Result (null: a body too short to hold
    // one). An answer to a SUBMIT still in flight (not a late or a stray one)
    // also accounts for one SUBMIT sent.
    void submitAnswered(const cmpp::SubmitResp *answer, bool toRequestInFlight)
    {
        if (answer)
            ++m_submitAnswersByResult[answer->result];
        if (toRequestInFlight)
            ++m_submitsAnswered;
    }
    void deliverReceived() { ++m_delivers; }
    // DELIVER_RESPs were written for `count` DELIVERs received `seconds` ago:
    // one latency each.
    void repliesWritten(qsizetype count, double seconds)
    {
        for (qsizetype i = 0; i < count; ++i)
            m_deliverAnswerLatency.observe(seconds);
    }
    // Start resets the inbox's counts: what they held is carried here.
    void inboxReset(int messages, int reports)
    {
        m_earlierMessages += quint64(qMax(0, messages));
        m_earlierReports += quint64(qMax(0, reports));
    }
    void recordingFailed()
    {
        ++m_recordingFailures;
        m_recordingFailing = true;
    }
    void recordingRecovered() { m_recordingFailing = false; }
    // A fresh recorder has not failed yet, whatever the last one did.
    void recorderReplaced() { m_recordingFailing = false; }

    const QMap<quint32, quint64> &submitAnswersByResult() const { return m_submitAnswersByResult; }
    quint64 submitsAnswered() const { return m_submitsAnswered; }
    quint64 delivers() const { return m_delivers; }
    quint64 earlierMessages() const { return m_earlierMessages; }
    quint64 earlierReports() const { return m_earlierReports; }
    quint64 recordingFailures() const { return m_recordingFailures; }
    bool recordingFailing() const { return m_recordingFailing; }
    LatencyHistogram::Counts deliverAnswerLatency() const { return m_deliverAnswerLatency.counts(); }

private:
    QMap<quint32, quint64> m_submitAnswersByResult;
    quint64 m_submitsAnswered = 0;
    quint64 m_delivers = 0;
    quint64 m_earlierMessages = 0;
    quint64 m_earlierReports = 0;
    quint64 m_recordingFailures = 0;
    bool m_recordingFailing = false;
    LatencyHistogram m_deliverAnswerLatency;
};
