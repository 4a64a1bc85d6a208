// SPDX-License-Identifier: MIT
#include "devices/ScannerReader.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QStringDecoder>

#include "devices/DataSignals.h"
#include "devices/DeviceText.h"

namespace {
constexpr int READ_TIMEOUT_MS = 1000;
constexpr int POLL_PAUSE_MS = 100;
// The rest of a line is awaited in slices this short, so that Stop is
// noticed at once even inside the 1-second wait and the port is let go
// before the next Test or Start tries to open it.
constexpr int WAIT_SLICE_MS = 5;

// Pulls whatever the port has into its buffer, waiting up to timeout_ms.
// Without an event loop in this thread nothing else does. A time-out is no
// failure.
bool pull(QSerialPort &port, int timeout_ms)
{
    if (port.waitForReadyRead(timeout_ms))
        return true;
    const QSerialPort::SerialPortError error = port.error();
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError) {
        port.clearError();
        return true;
    }
    return false;
}
} // namespace

ScannerReader::ScannerReader(DataSignals *signals, const SettingsMap &settings,
                             std::function<bool()> keep_running,
                             std::function<void(int)> pause,
                             std::atomic<QSerialPort *> *handle)
    : _signals(signals),
      _port_name(settings.value(QStringLiteral("port"), QString()).toString()),
      _baudrate(settings.value(QStringLiteral("baudrate"), 9600).toInt()),
      _keep_running(std::move(keep_running)),
      _pause(std::move(pause)),
      _handle(handle)
{
}

void ScannerReader::run()
{
    QSerialPort port;
    port.setPortName(_port_name);
    port.setBaudRate(_baudrate);
    if (!port.open(QIODevice::ReadOnly)) {
        // A failure that comes after Stop is no news; the run, and perhaps
        // the window with its hub, may be gone by then.
        if (_keep_running())
            Q_EMIT _signals->status_update(QStringLiteral("Ошибка сканера: ") + port.errorString());
        return;
    }
    // Stop pressed while the port was being opened: let it go at once.
    if (!_keep_running()) {
        port.close();
        return;
    }
    _handle->store(&port);
    Q_EMIT _signals->status_update(QStringLiteral("Сканер подключен: ") + _port_name);

    QString failure;
    while (_keep_running()) {
        if (!pull(port, 0)) {
            failure = port.errorString();
            break;
        }
        if (port.bytesAvailable() > 0) {
            QByteArray bytes;
            const ReadOutcome outcome = _read_line(port, bytes);
            if (outcome == ReadOutcome::Failed) {
                failure = port.errorString();
                break;
            }
            if (outcome == ReadOutcome::Overlong) {
                Q_EMIT _signals->status_update(
                    QStringLiteral("Сканер: строка длиннее %1 байт отброшена").arg(MAX_LINE_BYTES));
            }
            if (outcome != ReadOutcome::Line) {
                _pause(POLL_PAUSE_MS);
                continue;
            }
            // Decoded as the camera's text is, so both drop a byte-order mark alike.
            QStringDecoder decoder(QStringConverter::Utf8,
                                   QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
            const QString text = decoder.decode(bytes);
            if (decoder.hasError()) {
                failure = QStringLiteral("получены байты, не являющиеся текстом UTF-8");
                break;
            }
            const QString line = DeviceText::trimmed(text);
            if (!line.isEmpty())
                Q_EMIT _signals->scanner_data_received(line);
        }
        // One line per turn: a burst of lines waits in the port's buffer.
        _pause(POLL_PAUSE_MS);
    }
    if (!failure.isNull())
        Q_EMIT _signals->status_update(QStringLiteral("Ошибка сканера: ") + failure);

    QSerialPort *self = &port;
    _handle->compare_exchange_strong(self, nullptr);
    port.close();
}

ScannerReader::ReadOutcome ScannerReader::_read_line(QSerialPort &port, QByteArray &line)
{
    // A line feed within this many bytes ends a line short enough to keep
    // (the code, and a CR before the feed).
    constexpr qint64 most = MAX_LINE_BYTES + 2;

    // The rest of an overlong line goes as fast as it arrives, never held
    // whole; Stop still ends a line that never ends.
    while (_skipping && _keep_running()) {
        if (port.bytesAvailable() == 0) {
            if (!pull(port, 0))
                return ReadOutcome::Failed;
            if (port.bytesAvailable() == 0)
                break;
        }
        if (port.readLine(most + 1).endsWith('\n'))
            _skipping = false;
    }
    if (_skipping || port.bytesAvailable() == 0)
        return ReadOutcome::Nothing;

    const QDeadlineTimer deadline(READ_TIMEOUT_MS);
    while (!port.canReadLine() && port.bytesAvailable() <= most) {
        // Stop drops the partial line, as the handler would drop it anyway.
        if (!_keep_running())
            return ReadOutcome::Nothing;
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        if (!pull(port, int(qMin<qint64>(left, WAIT_SLICE_MS))))
            return ReadOutcome::Failed;
    }
    if (port.canReadLine() || port.bytesAvailable() > most) {
        line = port.readLine(most + 1);
        if (!line.endsWith('\n') && line.size() >= most) {
            line.clear();
            _skipping = true;
            return ReadOutcome::Overlong;
        }
        return ReadOutcome::Line;
    }
    // A scanner that sends no line feed: take what arrived within the time-out.
    line = port.readAll();
    return ReadOutcome::Line;
}
