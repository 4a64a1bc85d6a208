// SPDX-License-Identifier: MIT
#include "epcis/FeedWorker.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <utility>

#include "base/Console.h"
#include "epcis/CaptureClient.h"
#include "epcis/EpcisDocument.h"
#include "epcis/FolderTransport.h"

namespace {

using Json = nlohmann::ordered_json;

// The least the record log grows to before the state is written whole again
// (then as large as the state): a new batch's first checkpoints cost little.
constexpr qint64 kLeastLogBeforeCheckpoint = 256 * 1024;
// Records waiting in memory for a disk that does not take them, at most
// (some 200,000 records).
constexpr qsizetype kMostQueuedLogBytes = 16 * 1024 * 1024;

Json baseline_json(const FeedBaseline &baseline)
{
    Json codes = Json::array();
    for (const QString &code : baseline.codes)
        codes.push_back(code.toStdString());
    for (const QStringList &chunk : baseline.code_chunks)
        for (const QString &code : chunk)
            codes.push_back(code.toStdString());
    return Json{{"position", baseline.position},
                {"time_ms", baseline.time_ms},
                {"utc_offset_minutes", baseline.utc_offset_minutes},
                {"codes", std::move(codes)},
                {"box_state", baseline.box_snapshot ? baseline.box_snapshot->to_json() : baseline.box_state}};
}

} // namespace

FeedWorker::FeedWorker(const EpcisSettings &settings) : _settings(settings)
{
    _document_timer.setSingleShot(true);
    connect(&_document_timer, &QTimer::timeout, this, &FeedWorker::_close_document);
    _write_retry.setSingleShot(true);
    connect(&_write_retry, &QTimer::timeout, this, [this] {
        if (_write_unwritten())
            _checkpoint(false);
    });
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, &FeedWorker::_kick);
    _log_timer.setSingleShot(true);
    connect(&_log_timer, &QTimer::timeout, this, &FeedWorker::_flush_log);
}

FeedWorker::~FeedWorker()
{
    // What was taken is on the disk before the window closes, so that the
    // next start need not make up for it from the journal.
    _flush_log();
}

void FeedWorker::open()
{
    QString error;
    _outbox_open = _outbox.open(_settings.outbox, &error);
    if (!_outbox_open) {
        // Tried again by every batch asked for; said once per reason.
        if (error != _outbox_error)
            Q_EMIT line(QStringLiteral("EPCIS: исходящие недоступны: %1").arg(error));
        _outbox_error = error;
        return;
    }
    _outbox_error.clear();
    if (_settings.transport == EpcisSettings::Transport::Folder) {
        _transport = std::make_unique<FolderTransport>(_settings.folder, _settings.timeout_s * 1000);
    } else {
        CaptureClient::Options options;
        options.capture_url = _settings.capture_url();
        options.auth = _settings.auth;
        options.user = _settings.user;
        options.password = _settings.password;
        options.token = _settings.token;
        options.timeout_ms = _settings.timeout_s * 1000;
        _blocked = CaptureClient::tls_problem(options.capture_url);
        if (_blocked.isEmpty() && !_settings.ca_certificate.isEmpty()) {
            options.ca_certificates = QSslCertificate::fromPath(_settings.ca_certificate, QSsl::Pem);
            if (options.ca_certificates.isEmpty())
                _blocked = QStringLiteral("сертификат не прочитан: %1")
                               .arg(QDir::toNativeSeparators(_settings.ca_certificate));
        }
        _transport = std::make_unique<CaptureClient>(options);
    }
    connect(_transport.get(), &DocumentTransport::delivered, this, &FeedWorker::_on_delivered);
    connect(_transport.get(), &DocumentTransport::progress, this, &FeedWorker::_on_progress);
    connect(_transport.get(), &DocumentTransport::part_refused, this, &FeedWorker::_on_part_refused);
    connect(_transport.get(), &DocumentTransport::server_fault, this, &FeedWorker::_on_server_fault);
    connect(_transport.get(), &DocumentTransport::refused, this, &FeedWorker::_on_refused);
    connect(_transport.get(), &DocumentTransport::failed, this, &FeedWorker::_on_failed);

    Q_EMIT line(QStringLiteral("EPCIS: выгрузка в %1, исходящие: %2")
                    .arg(_transport->destination(), QDir::toNativeSeparators(_outbox.outbox_path())));
    if (!_blocked.isEmpty())
        Q_EMIT line(QStringLiteral("EPCIS: документы не отправляются: %1").arg(_blocked));
    if (_settings.transport == EpcisSettings::Transport::Http && _settings.auth != EpcisSettings::Auth::None
        && _settings.capture_url().scheme() == QLatin1String("http"))
        Q_EMIT line(QStringLiteral("EPCIS: пароль или токен передаются по http без шифрования; нужен адрес https"));
    if (_outbox.reconciled() > 0)
        Q_EMIT line(QStringLiteral("EPCIS: учет исходящих сверен с документами, исправлено записей: %1")
                        .arg(_outbox.reconciled()));
    if (!_outbox.pending().empty())
        Q_EMIT line(QStringLiteral("EPCIS: ожидают отправки документов: %1").arg(_outbox.pending().size()));
    _kick();
}

FeedStart FeedWorker::begin_batch(const QString &identity, const FeedBaseline &baseline, bool known_only)
{
    FeedStart start;
    if (!_outbox_open)
        open();
    if (!_outbox_open) {
        start.error = QStringLiteral("исходящие недоступны");
        return start;
    }
    const QString batch = EpcisOutbox::batch_tag(identity);
    if (_deriver && batch == _batch) {
        start.ok = true;
        start.position = _checkpointed;
        Q_EMIT checkpointed(_identity, _checkpointed);
        return start;
    }
    _set_aside();

    qint64 checkpoint_size = 0;
    std::optional<Json> checkpoint = _outbox.read_checkpoint(batch, &checkpoint_size);
    const bool had_state = checkpoint.has_value();
    if (!checkpoint && known_only) {
        start.unknown = true;
        start.error = QStringLiteral("партия не выгружалась");
        return start;
    }
    QString write_error;
    if (!baseline.journal.isEmpty() && !_outbox.write_batch_info({batch, identity, baseline.journal}, &write_error)) {
        start.error = write_error;
        return start;
    }
    if (!checkpoint && baseline.position > 0) {
        // The journal has records, the feed no state of the batch: switched
        // on in the middle of the batch, or its state is gone (`outbox`
        // changed, `Состояние` lost). Either way the batch is sent whole from
        // what the journal holds, and the site should hear why.
        qsizetype codes = baseline.codes.size();
        for (const QStringList &chunk : baseline.code_chunks)
            codes += chunk.size();
        Q_EMIT line(QStringLiteral("EPCIS: состояние выгрузки партии не найдено в %1 (выгрузка включена во время "
                                   "партии, папка outbox изменена или Состояние утрачено): партия выгружается "
                                   "заново с записи %2, кодов в ней: %3")
                        .arg(QDir::toNativeSeparators(_outbox.folder()))
                        .arg(baseline.position)
                        .arg(codes));
    }
    if (!checkpoint) {
        // Written before anything of the batch is derived: whatever reaches
        // the outbox later can always be derived again from it.
        checkpoint = Json{{"position", baseline.position}, {"baseline", baseline_json(baseline)}};
        if (!_outbox.write_checkpoint(batch, *checkpoint, &write_error, &checkpoint_size)) {
            start.error = write_error;
            return start;
        }
    }
    auto deriver = std::make_unique<EventDeriver>(identity + QLatin1Char('|') + _settings.events.read_point,
                                                  _settings.events);
    quint64 position = 0;
    try {
        position = checkpoint->at("position").get<quint64>();
        if (checkpoint->contains("deriver")) {
            QString restore_error;
            if (!deriver->restore(checkpoint->at("deriver"), &restore_error))
                throw std::runtime_error(restore_error.toStdString());
        } else {
            const Json &base = checkpoint->at("baseline");
            QStringList codes;
            for (const Json &code : base.at("codes"))
                codes.append(QString::fromStdString(code.get<std::string>()));
            deriver->begin(base.at("position").get<quint64>(), base.at("time_ms").get<qint64>(),
                           base.at("utc_offset_minutes").get<int>(), codes, base.at("box_state"));
        }
    } catch (const std::exception &ex) {
        start.error = QStringLiteral("состояние выгрузки не прочитано: %1").arg(QString::fromUtf8(ex.what()));
        return start;
    }
    std::vector<JournalStore::Record> logged;
    if (!_log.open(_outbox.record_log_path(batch), identity, position, &logged, &write_error)) {
        start.error = write_error;
        return start;
    }

    _batch = batch;
    _identity = identity;
    _deriver = std::move(deriver);
    _checkpointed = position;
    _checkpoint_size = checkpoint_size;
    _gap_at = 0;
    const quint64 derived = _deriver->position();
    const EpcisOutbox::BatchCounts documents = _outbox.counts(batch);
    const quint64 outboxed = _outbox.position(batch);
    _replay_until = 0;
    if (documents.documents > 0 && outboxed >= derived) {
        // What the checkpoint leads to is in documents already, up to
        // `outboxed`: derived again, but not sent again.
        _document_first = derived;
        if (outboxed > derived) {
            _deriver->take_events();
            _replay_until = outboxed;
        } else {
            _resume_outboxed(derived);
        }
        _document_first = outboxed + 1;
    } else {
        _document_first = _deriver->has_events() ? derived : derived + 1;
        // What the journal held goes into documents of its own at once, never
        // joined by the records after it.
        if (_deriver->has_events())
            _close_document();
    }
    // What was taken after the checkpoint, as it was taken then.
    _derive(logged);
    // Documents ahead of the state were derived from records the journal no
    // longer gives: compared with the journal as a whole, their codes would go
    // out again under other identities, so that case stays with the line
    // that records are missing.
    if (had_state && baseline.kept_after > _deriver->position() && baseline.position > _deriver->position()
        && _replay_until == 0 && _outbox.position(batch) <= _deriver->position())
        _catch_up(baseline);
    _checkpointed = _log.last_durable();
    start.ok = true;
    start.position = _checkpointed;
    Q_EMIT checkpointed(_identity, _checkpointed);
    return start;
}

void FeedWorker::take(const QString &identity, const std::vector<JournalStore::Record> &records)
{
    if (!_deriver || identity != _identity)
        return;
    for (const JournalStore::Record &record : records) {
        if (record.number <= _deriver->position())
            continue;
        if (_gap_at == 0 && record.number > _deriver->position() + 1)
            _gap_at = record.number;
        break;
    }
    _log.add(records);
    _derive(records);
    if (_log.has_queued() && !_log_timer.isActive())
        _log_timer.start(kRecordLogFlushMs);
}

void FeedWorker::_catch_up(const FeedBaseline &baseline)
{
    const quint64 from = _deriver->position();
    QStringList codes = baseline.codes;
    for (const QStringList &chunk : baseline.code_chunks)
        codes += chunk;
    const EventDeriver::CatchUp caught =
        _deriver->catch_up(baseline.position, baseline.time_ms, baseline.utc_offset_minutes, codes,
                           baseline.box_snapshot ? baseline.box_snapshot->to_json() : baseline.box_state);
    Q_EMIT line(QStringLiteral("EPCIS: записи бекапа %1–%2 не сохранены выгрузкой, партия сверена с бекапом: "
                               "введено в оборот кодов: %3, выведено из оборота: %4, "
                               "ушли из партии без вывода из оборота: %5")
                    .arg(from + 1)
                    .arg(baseline.kept_after)
                    .arg(caught.commissioned)
                    .arg(caught.decommissioned)
                    .arg(caught.left_unnamed));
    // Kept at once: the same comparison later, with a journal grown
    // meanwhile, would give the same codes other identities.
    _close_document();
    _checkpoint(true);
}

void FeedWorker::_derive(const std::vector<JournalStore::Record> &records)
{
    for (const JournalStore::Record &record : records) {
        if (record.number <= _deriver->position())
            continue;
        if (record.number > _deriver->position() + 1) {
            // The journal no longer has them (a side log lost with its disk,
            // say): said once, and the feed goes on with what follows.
            Q_EMIT line(QStringLiteral("EPCIS: записи бекапа %1–%2 не получены, их события не выгружены")
                            .arg(_deriver->position() + 1)
                            .arg(record.number - 1));
        }
        if (_replay_until > 0 && record.number > _replay_until)
            _resume_outboxed(std::exchange(_replay_until, 0));
        QString error;
        const int run = _deriver->not_exported_run();
        if (!_deriver->take(record, &error))
            Console::print(QStringLiteral("EPCIS: запись %1 пропущена: %2").arg(record.number).arg(error));
        if (run < kNotExportedRun && _deriver->not_exported_run() >= kNotExportedRun) {
            // Said at once, not at СТОП: the camera's settings, most likely,
            // and every code from now on would be missing at the site.
            Q_EMIT line(QStringLiteral("EPCIS: %1 кодов подряд не выгружаются: это не элементная строка GS1 "
                                       "(01 GTIN 21 серийный номер), последний: %2")
                            .arg(kNotExportedRun)
                            .arg(QString(_deriver->last_not_exported().left(40))
                                     .replace(QChar(0x1d), QStringLiteral("<GS>"))));
        }
        if (_replay_until > 0 && record.number == _replay_until)
            _resume_outboxed(std::exchange(_replay_until, 0));
        else if (_replay_until == 0 && _deriver->pending_epcs() >= kMaxEpcsPerDocument)
            _close_document();
    }
    if (!_deriver->has_events())
        return;
    if (_deriver->pending_epcs() >= kMaxEpcsPerDocument)
        _close_document();
    else if (!_document_timer.isActive())
        _document_timer.start(kDocumentWindowMs);
}

void FeedWorker::_close_document()
{
    _document_timer.stop();
    if (!_deriver || _replay_until > 0 || !_deriver->has_events())
        return;
    const qint64 created = QDateTime::currentMSecsSinceEpoch();
    const quint64 last = _deriver->position();
    for (const std::vector<EpcisEvent> &events : _documents_of(_deriver->take_events()))
        _unwritten.push_back(Unwritten{EpcisDocument::to_bytes(events, created), _document_first, last});
    _document_first = last + 1;
    if (_write_unwritten())
        _checkpoint(false);
}

std::vector<std::vector<EpcisEvent>> FeedWorker::_documents_of(std::vector<EpcisEvent> events)
{
    std::vector<std::vector<EpcisEvent>> documents;
    qsizetype packs = 0;
    for (EpcisEvent &event : events) {
        if (documents.empty() || (packs > 0 && packs + event.epcs.size() > kMaxEpcsPerDocument)) {
            documents.emplace_back();
            packs = 0;
        }
        packs += event.epcs.size();
        documents.back().push_back(std::move(event));
    }
    return documents;
}

void FeedWorker::_resume_outboxed(quint64 position)
{
    quint64 first = _document_first;
    const qint64 written = _outbox.documents_ending_at(_batch, position, &first);
    const std::vector<std::vector<EpcisEvent>> documents = _documents_of(_deriver->take_events());
    const qint64 created = QDateTime::currentMSecsSinceEpoch();
    for (size_t i = size_t(written); i < documents.size(); ++i)
        _unwritten.push_back(Unwritten{EpcisDocument::to_bytes(documents[i], created), first, position});
    _document_first = position + 1;
    if (!_unwritten.empty())
        _write_unwritten();
}

bool FeedWorker::_write_unwritten()
{
    while (!_unwritten.empty()) {
        const Unwritten &next = _unwritten.front();
        QString error;
        EpcisOutbox::Entry entry;
        if (!_outbox.put(_batch, next.first, next.last, next.document, &entry, &error)) {
            // Kept in memory, in order, and written as soon as the disk lets
            // it; the checkpoint waits for it.
            if (!_write_failing)
                Q_EMIT line(QStringLiteral("EPCIS: документ не записан в исходящие: %1").arg(error));
            _write_failing = true;
            _write_retry.start(1000);
            return false;
        }
        _unwritten.pop_front();
        Q_EMIT document_outboxed(entry.name);
    }
    if (_write_failing)
        Q_EMIT line(QStringLiteral("EPCIS: запись в исходящие восстановлена"));
    _write_failing = false;
    _kick();
    return true;
}

bool FeedWorker::_flush_log()
{
    if (!_deriver)
        return false;
    QString error;
    if (!_log.flush(&error)) {
        // The journal keeps the records meanwhile; tried again in a second.
        if (!_log_failing)
            Console::print(QStringLiteral("EPCIS: состояние выгрузки не записано: %1").arg(error));
        _log_failing = true;
        if (_log.queued_bytes() > kMostQueuedLogBytes) {
            // The deriver has the records; a whole checkpoint, once the disk
            // takes one, stands for them.
            _log.drop_queued();
            if (_gap_at == 0)
                _gap_at = _log.last_durable() + 1;
        }
        _log_timer.start(1000);
        return false;
    }
    _log_failing = false;
    _advance_checkpointed(_log.last_durable());
    return true;
}

void FeedWorker::_advance_checkpointed(quint64 position)
{
    // Records after a gap in the log would not be read back after a restart
    // (only what follows the checkpoint without a gap is): the journal keeps
    // them until a checkpoint holds them.
    if (_gap_at > 0)
        position = std::min(position, _gap_at - 1);
    if (position <= _checkpointed)
        return;
    _checkpointed = position;
    Q_EMIT checkpointed(_identity, position);
}

bool FeedWorker::_checkpoint(bool force)
{
    if (!_deriver)
        return false;
    if (!_unwritten.empty() || _deriver->has_events() || _replay_until > 0)
        return false;
    if (!force && _gap_at == 0 && _log.size() < std::max(_checkpoint_size, kLeastLogBeforeCheckpoint))
        return false;
    const quint64 position = _deriver->position();
    const Json checkpoint{{"position", position}, {"deriver", _deriver->state()}};
    QString error;
    qint64 size = 0;
    if (!_outbox.write_checkpoint(_batch, checkpoint, &error, &size)) {
        // The last checkpoint and the log stay good.
        Console::print(QStringLiteral("EPCIS: состояние выгрузки не записано: %1").arg(error));
        return false;
    }
    // The size decides when the next one is worth writing.
    _checkpoint_size = size;
    _gap_at = 0;
    // The log's records up to the position are passed over after a restart
    // whether it is emptied or not.
    if (_log.last_added() <= position && !_log.reset(position, &error))
        Console::print(QStringLiteral("EPCIS: журнал записей выгрузки не очищен: %1").arg(error));
    _advance_checkpointed(position);
    return true;
}

void FeedWorker::_set_aside()
{
    if (!_deriver)
        return;
    _close_document();
    _write_unwritten();
    // Whatever did not reach the disk is derived again from the journal's
    // records after the last one logged, which the journal keeps.
    _flush_log();
    _drop_current();
}

void FeedWorker::_drop_current()
{
    _document_timer.stop();
    _write_retry.stop();
    _log_timer.stop();
    _log.close();
    _log_failing = false;
    _gap_at = 0;
    _unwritten.clear();
    _write_failing = false;
    _deriver.reset();
    _batch.clear();
    _identity.clear();
    _replay_until = 0;
    _checkpointed = 0;
}

FeedReport FeedWorker::finish_batch(const QString &identity, quint64 expected_last)
{
    FeedReport report;
    if (!_deriver || identity != _identity) {
        report.held = false;
        report.complete = false;
        report.error = QStringLiteral("партия не выгружалась");
        return report;
    }
    _close_document();
    const bool written = _write_unwritten();
    _flush_log();
    if (written)
        _checkpoint(false);
    const bool kept = _checkpointed >= _deriver->position();
    report.position = _deriver->position();
    report.checkpointed = _checkpointed;
    report.complete = written && kept && _replay_until == 0 && report.position >= expected_last;
    if (!written)
        report.error = QStringLiteral("не все документы записаны в исходящие");
    else if (!kept)
        report.error = QStringLiteral("состояние выгрузки не записано");
    else if (!report.complete)
        report.error = QStringLiteral("записи бекапа после %1 не получены").arg(report.position);
    report.counts = _deriver->counts();
    report.documents = _outbox.counts(_batch);
    return report;
}

void FeedWorker::forget_batch(const QString &identity)
{
    const QString batch = EpcisOutbox::batch_tag(identity);
    if (batch == _batch)
        _drop_current();
    _outbox.forget_batch(batch);
}

QList<FeedBatch> FeedWorker::held_batches()
{
    QList<FeedBatch> held;
    for (const EpcisOutbox::BatchInfo &info : _outbox.batches()) {
        if (!QFileInfo::exists(info.journal)) {
            // The journal went without the feed (the feed was off at СТОП,
            // or a crash came between the deletion and this): nothing is
            // left to take from it.
            if (info.batch != _batch)
                _outbox.forget_batch(info.batch);
            continue;
        }
        held.append({info.identity, info.journal});
    }
    return held;
}

const EpcisOutbox::Entry *FeedWorker::_pending_entry(const QString &name) const
{
    for (const EpcisOutbox::Entry &entry : _outbox.pending())
        if (entry.name == name)
            return &entry;
    return nullptr;
}

void FeedWorker::_kick()
{
    while (_transport && _blocked.isEmpty() && !_sending && !_retry.isActive() && !_outbox.pending().empty()) {
        const EpcisOutbox::Entry entry = _outbox.pending().front();
        QByteArray document;
        QString error;
        if (!_outbox.read(entry, &document, &error)) {
            if (!QFileInfo::exists(QDir(_outbox.outbox_path()).filePath(entry.name))) {
                Q_EMIT line(QStringLiteral("EPCIS: документ %1 исчез из исходящих").arg(entry.name));
                _outbox.remove_delivered(entry, nullptr);
                continue;
            }
            _on_failed(entry.name, QStringLiteral("документ не прочитан: %1").arg(error));
            return;
        }
        _sending = true;
        _fault_this_send = false;
        _transport->send(entry.name, document, _outbox.progress(entry));
    }
}

void FeedWorker::_on_delivered(const QString &name)
{
    _sending = false;
    _faults = 0;
    if (name == _part_unsaved) {
        _part_unsaved.clear();
        _on_failed(name, QStringLiteral("отклоненные события не отложены"));
        return;
    }
    if (const EpcisOutbox::Entry *entry = _pending_entry(name)) {
        QString error;
        if (!_outbox.remove_delivered(*entry, &error)) {
            // It stays and goes out once more, after a pause (a file held by
            // a virus scanner for a moment): the same events, which the
            // receiver recognises by their identities.
            Console::print(QStringLiteral("EPCIS: доставленный документ %1 не удален: %2").arg(name, error));
            _retry.start(_retry_ms);
            _retry_ms = qMin(_retry_ms * 2, kLastRetryMs);
            return;
        }
    }
    if (_failing)
        Q_EMIT line(QStringLiteral("EPCIS: доставка восстановлена, ожидают отправки: %1").arg(_outbox.pending().size()));
    _failing = false;
    _retry_ms = kFirstRetryMs;
    Q_EMIT document_delivered(name);
    _kick();
}

void FeedWorker::_on_part_refused(const QString &name, const QByteArray &events, const QString &reason,
                                  const QByteArray &answer)
{
    const EpcisOutbox::Entry *entry = _pending_entry(name);
    if (!entry)
        return;
    QString path, error;
    if (!_outbox.set_aside_part(*entry, events, answer, &path, &error)) {
        Q_EMIT line(QStringLiteral("EPCIS: отклоненные события не отложены (%1), документ %2 будет отправлен снова")
                        .arg(error, name));
        _part_unsaved = name;
        return;
    }
    Q_EMIT line(QStringLiteral("EPCIS: документ отклонен сервером (%1) и отложен: %2, кодов не доставлено: %3")
                    .arg(reason, QDir::toNativeSeparators(path))
                    .arg(EpcisDocument::commissioned_codes(events)));
}

void FeedWorker::_on_progress(const QString &name, int events)
{
    if (name == _part_unsaved)
        return;
    // Kept with the document: a send that fails from here on, or a restart,
    // goes on after the parts the destination has.
    if (const EpcisOutbox::Entry *entry = _pending_entry(name)) {
        QString error;
        if (!_outbox.set_progress(*entry, events, &error))
            Console::print(QStringLiteral("EPCIS: ход отправки %1 не записан: %2").arg(name, error));
    }
}

void FeedWorker::_on_refused(const QString &name, const QString &reason, const QByteArray &answer)
{
    _sending = false;
    if (!_set_aside(name, reason, answer)) {
        _on_failed(name, QStringLiteral("отклоненный документ не отложен"));
        return;
    }
    _kick();
}

bool FeedWorker::_set_aside(const QString &name, const QString &reason, const QByteArray &answer)
{
    const EpcisOutbox::Entry *entry = _pending_entry(name);
    if (!entry)
        return true;
    QByteArray document;
    _outbox.read(*entry, &document, nullptr);
    QString path, error;
    if (!_outbox.set_aside(*entry, answer, &path, &error)) {
        Console::print(QStringLiteral("EPCIS: документ %1 не отложен: %2").arg(name, error));
        return false;
    }
    Q_EMIT line(QStringLiteral("EPCIS: документ отклонен сервером (%1) и отложен: %2, кодов не доставлено: %3")
                    .arg(reason, QDir::toNativeSeparators(path))
                    .arg(EpcisDocument::commissioned_codes(document)));
    return true;
}

void FeedWorker::_on_server_fault(const QString &name)
{
    if (name != _fault_name) {
        _fault_name = name;
        _faults = 0;
    }
    ++_faults;
    _fault_this_send = true;
}

void FeedWorker::_on_failed(const QString &name, const QString &reason)
{
    if (name == _part_unsaved)
        _part_unsaved.clear();
    _sending = false;
    if (!_fault_this_send)
        _faults = 0;
    _fault_this_send = false;
    if (name == _fault_name && _faults > kMaxServerFaults) {
        _faults = 0;
        const QString why = QStringLiteral("%1 раз подряд: %2").arg(kMaxServerFaults + 1).arg(reason);
        if (_set_aside(name, why, why.toUtf8())) {
            _kick();
            return;
        }
    }
    if (!_failing)
        Q_EMIT line(QStringLiteral("EPCIS: доставка не удается (%1), документы ждут в %2")
                        .arg(reason, QDir::toNativeSeparators(_outbox.outbox_path())));
    _failing = true;
    const int jitter = QRandomGenerator::global()->bounded(_retry_ms / 5 + 1);
    _retry.start(_retry_ms - _retry_ms / 10 + jitter);
    _retry_ms = qMin(_retry_ms * 2, kLastRetryMs);
}
