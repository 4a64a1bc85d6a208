// SPDX-License-Identifier: MIT
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

// A program a test starts (the station, the line simulator): reads its
// standard output as it comes and waits for lines in it.
struct ChildProcess
{
    QProcess process;
    QString output;

    // Takes in what the program has printed since the last look.
    void poll(int wait_ms = 0)
    {
        if (wait_ms > 0)
            process.waitForReadyRead(wait_ms);
        output += QString::fromUtf8(process.readAllStandardOutput());
    }

    bool wait_for(const QString &text, int timeout_ms = 20000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!output.contains(text) && !deadline.hasExpired() && process.state() != QProcess::NotRunning)
            poll(50);
        poll();
        return output.contains(text);
    }

    int count(const QString &text) const { return output.count(text); }

    // Why it is not where a test wanted it: the program that could not be run,
    // or its state or exit status, with what it printed.
    QString failure()
    {
        poll();
        const QString errors = process.processChannelMode() == QProcess::MergedChannels
                                   ? QStringLiteral("(with the output)\n")
                                   : QString::fromUtf8(process.readAllStandardError());
        QString state;
        if (process.error() == QProcess::FailedToStart)
            state = QStringLiteral("did not start: ") + process.errorString();
        else if (process.state() != QProcess::NotRunning)
            state = QStringLiteral("is still running");
        else if (process.exitStatus() == QProcess::CrashExit)
            state = QStringLiteral("died: ") + process.errorString();
        else
            state = QStringLiteral("exited with status %1").arg(process.exitCode());
        return QStringLiteral("%1 %2\n--- output:\n%3--- standard error:\n%4")
            .arg(process.program(), state, output, errors);
    }

    ~ChildProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};
