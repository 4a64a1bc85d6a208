// SPDX-License-Identifier: MIT
#include "CaptureTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QThread>
#include <QUuid>

#include "TestEnvironment.h"

// Runs a Python capture server as a child process and reads back what it logged. start() ends any
// earlier server, sets up a new folder and, for TLS, a certificate; _launch() then turns the
// options into arguments and waits until the server has written its port to a file in that folder.
// stop() asks over the network first, then closes standard input and finally kills. restart()
// relies on the options, folder and port kept from the last start. The readers of the log open it
// anew on each call, so they see the state at that moment.
CaptureTestServer::CaptureTestServer() = default;

CaptureTestServer::~CaptureTestServer()
{
    stop();
}

QString CaptureTestServer::script()
{
    return QStringLiteral(TESSARIN_TESTS_DIR "/epcis/capture_server.py");
}

// With start() on port 0 the address is usable only after _launch() has stored the port that the
// server reported.
QString CaptureTestServer::base_url() const
{
    return (_options.tls ? QStringLiteral("https://localhost:%1") : QStringLiteral("http://127.0.0.1:%1")).arg(_port);
}

bool CaptureTestServer::start(const Options &options, int port)
{
    // Must come before the members change: stop() uses the old port and TLS setting to reach the
    // server that is still running.
    stop();
    _options = options;
    _port = port;
    // A new name for each start keeps the log and documents of one server apart from those of
    // another.
    _folder = TestEnvironment::freshDir("capture-" + QUuid::createUuid().toString(QUuid::Id128));
    if (options.tls) {
        // Through Python, so that the Windows stage runs openssl on the Linux side too.
        const QString make = "import subprocess, sys\n"
                             "sys.exit(subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes',"
                             " '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '30', '-subj', '/CN=localhost',"
                             " '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], cwd=sys.argv[1],"
                             " capture_output=True).returncode)\n";
        QByteArray err;
        if (TestEnvironment::runPython(make, {_folder}, nullptr, &err) != 0) {
            _error = "openssl could not make the test certificate: " + QString::fromLocal8Bit(err);
            return false;
        }
    }
    return _launch();
}

bool CaptureTestServer::_launch()
{
    const QString port_file = _folder + "/port";
    // restart() uses the same folder, and a port file left there would be taken for the new
    // server's sign that it listens.
    QFile::remove(port_file);
    QStringList args{script(), "--port-file", TestEnvironment::pythonPath(port_file), "--port",
                     QString::number(_port), "--store", TestEnvironment::pythonPath(_folder), "--answers",
                     _options.answers.join(','), "--default", _options.fallback, "--limit",
                     QString::number(_options.limit), "--job-polls", QString::number(_options.job_polls)};
#ifndef Q_OS_WIN
    // Ends with this process. Not under Wine: the Linux process it starts
    // reads the end of its standard input at once and would stop serving
    // before the first request; there stop() asks it over the network.
    args << "--watch-stdin";
#endif
    if (_options.hide_limit)
        args << "--hide-limit";
    if (_options.dedupe)
        args << "--dedupe";
    if (_options.plain_json)
        args << "--plain-json";
    if (!_options.refuse_epc.isEmpty())
        args << "--refuse-epc" << _options.refuse_epc;
    if (!_options.basic.isEmpty())
        args << "--basic" << _options.basic;
    if (!_options.bearer.isEmpty())
        args << "--bearer" << _options.bearer;
    if (_options.tls)
        args << "--tls" << TestEnvironment::pythonPath(_folder + "/cert.pem")
             << TestEnvironment::pythonPath(_folder + "/key.pem");
    // Keeps standard error apart, so that the messages below can quote it alone.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start("/usr/bin/python3", args);
    if (!_process.waitForStarted(10000)) {
        _error = "the capture test server (/usr/bin/python3) did not start: " + _process.errorString();
        return false;
    }
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QFile file(port_file);
        if (file.open(QIODevice::ReadOnly)) {
            // An empty file gives 0, which means the port is not written yet, and the loop looks
            // again.
            _port = file.readAll().trimmed().toInt();
            if (_port > 0)
                return true;
        }
        // The wait is also the pause between two looks at the file. The state is checked as well
        // because waitForFinished() returns false for a process that has already ended.
        if (_process.waitForFinished(50) || _process.state() == QProcess::NotRunning) {
            _error = QString("the capture test server ended (status %1): %2")
                         .arg(_process.exitCode())
                         .arg(QString::fromLocal8Bit(_process.readAllStandardError()).right(3000));
            return false;
        }
    }
    _error = "the capture test server wrote no port within 20 s: "
        + QString::fromLocal8Bit(_process.readAllStandardError()).right(3000);
    stop();
    return false;
}

void CaptureTestServer::stop()
{
    // Lets start(), restart() and the destructor call this without knowing whether a server runs.
    if (_process.state() == QProcess::NotRunning)
        return;
    // Asked to end over the network first: under Wine neither the end of its
    // standard input nor a kill reaches a Linux process.
    QSslSocket socket;
    if (_options.tls) {
        // The test certificate is self-signed, so verification would fail and the request to quit
        // would never be sent.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted("127.0.0.1", quint16(_port));
    } else {
        socket.connectToHost("127.0.0.1", quint16(_port));
    }
    if (_options.tls ? socket.waitForEncrypted(3000) : socket.waitForConnected(3000)) {
        socket.write("POST /_quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        // The socket closes when this function returns, so the request is first written out and
        // the answer given time to come.
        socket.waitForBytesWritten(3000);
        socket.waitForReadyRead(3000);
    }
    _process.closeWriteChannel(); // the server ends when its standard input does
    // The second wait lets QProcess notice the end after a kill, so that it can be started again.
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool CaptureTestServer::restart()
{
    stop();
    // The port was just let go; another process could take it meanwhile,
    // which on loopback in a test's lifetime does not happen.
    return _launch();
}

QList<QJsonObject> CaptureTestServer::requests() const
{
    QList<QJsonObject> list;
    QFile file(_folder + "/log.jsonl");
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // The log holds one JSON object per line; the empty piece after the last line break is
    // skipped. A log that cannot be opened gives an empty list.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            list << QJsonDocument::fromJson(line).object();
    }
    return list;
}

QStringList CaptureTestServer::accepted_event_ids() const
{
    QStringList ids;
    // Identities come in the order of the requests and, within one request, in the order of its
    // event_ids. Repeated ones are kept, so tests can see duplicates.
    for (const QJsonObject &request : requests()) {
        if (request.value("accepted").toBool()) {
            for (const QJsonValue &id : request.value("event_ids").toArray())
                ids << id.toString();
        }
    }
    return ids;
}

QStringList CaptureTestServer::accepted_documents() const
{
    QStringList files;
    for (const QJsonObject &request : requests()) {
        // Only the file name is taken from the log and put onto _folder, because the server was
        // given the folder through pythonPath() and may write its path differently from this side.
        if (request.value("accepted").toBool())
            files << QDir(_folder).filePath(QFileInfo(request.value("file").toString()).fileName());
    }
    return files;
}
