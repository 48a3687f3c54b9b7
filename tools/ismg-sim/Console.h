// The machine-readable face of ismg-sim: one line per gateway event, and the
// commands read from stdin.
#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

namespace ismg {

class IsmgGateway;

class Console : public QObject {
    Q_OBJECT
public:
    using Sink = std::function<void(const QByteArray &line)>;
    // `quiet` keeps only connection, login, fault, burst and stats lines.
    Console(IsmgGateway *gateway, Sink sink, bool quiet, QObject *parent = nullptr);

    // Runs one command line; prints its answer. Emits quitRequested for "quit".
    void execute(const QString &line);
    void printStats();

signals:
    void quitRequested();

private:
    void print(const QByteArray &line) { m_sink(line); }
    void wire();

    IsmgGateway *m_gw;
    Sink m_sink;
    bool m_quiet;
};

} // namespace ismg
