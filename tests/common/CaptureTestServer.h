// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// The capture endpoint of an EPCIS repository on 127.0.0.1: the Python
// server tests/epcis/capture_server.py (its header lists the answers it can
// give). It keeps a log of every request and the documents it accepted in a
// folder of its own, which the tests read.
class CaptureTestServer
{
public:
    struct Options
    {
        QStringList answers;          // for the first captures, in order
        QString fallback = "202";     // for every capture after them
        int limit = 0;                // GS1-EPCIS-Capture-Limit
        bool hide_limit = false;      // told only in the 413 answer
        int job_polls = 1;            // polls a job reports "running"
        QString basic;                // "user:password"
        QString bearer;
        bool tls = false;             // https with a certificate of its own
        bool dedupe = false;          // 409 for a capture with an eventID it has
        bool plain_json = false;      // 415 for anything but application/json
        QString refuse_epc;           // 400 for a capture naming an EPC that contains this
    };

    CaptureTestServer();
    ~CaptureTestServer();

    // Starts the server (on `port`, or a free one) and waits until it listens.
    // On failure error() tells why, with what the server printed.
    bool start(const Options &options, int port = 0);
    // Ends it; the port is free again. restart() listens on the same port.
    void stop();
    bool restart();
    QString error() const { return _error; }

    int port() const { return _port; }
    // http://127.0.0.1:PORT, or https://localhost:PORT with TLS.
    QString base_url() const;
    // The certificate the TLS server presents (to be trusted as the CA).
    QString certificate() const { return _folder + "/cert.pem"; }
    QString folder() const { return _folder; }

    // Every request so far, in order.
    QList<QJsonObject> requests() const;
    // The identities of the events of every accepted capture, in order.
    QStringList accepted_event_ids() const;
    // The files of the accepted documents, in order.
    QStringList accepted_documents() const;

    static QString script();

private:
    bool _launch();

    Options _options;
    QString _folder;
    int _port = 0;
    QString _error;
    QProcess _process;
};
