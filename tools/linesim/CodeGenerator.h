// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

// The kinds of bad reads the simulated camera can send. Each one trips a
// different check of the station: the unread-mark text, the code length, the
// product number, a repeated code and the number of codes per message.
enum class DefectKind { None, NoRead, Length, Jtin, Duplicate, Count };

QString defect_kind_name(DefectKind kind);
// Accepts the names printed by defect_kind_name (not "none").
bool defect_kind_from_name(const QString &name, DefectKind *out);
QList<DefectKind> all_defect_kinds();

struct GeneratorSettings
{
    int codes_per_message = 1;
    int code_length = 38;
    QString product_number = QStringLiteral("04000000000000");
    double defect_share = 0.1;
    QList<DefectKind> defect_kinds = all_defect_kinds();
    QString noread_text = QStringLiteral("NoRead");
    quint32 seed = 1;
    // GS1 element strings as marking codes carry them: "01" + product number
    // + "21" + serial, then the group separator and "93" with a four-character
    // verification code.
    bool gs1 = false;
};

struct CameraMessage
{
    QStringList codes;
    DefectKind defect = DefectKind::None;
};

// Makes the camera's reads: codes "01" + product number + a serial part that
// is unique within the run, padded to the chosen length (or, as GS1 element
// strings, "01" + product number + "21" + serial + the verification part). The same seed gives
// the same stream, so a failing run can be replayed.
class CodeGenerator
{
public:
    // Shortest code that still carries a whole product number and a serial.
    static constexpr int minimum_code_length = 17;
    static constexpr int product_number_length = 14;
    // "01" + product number + "21" + one serial character + separator + "93" + four.
    static constexpr int minimum_gs1_code_length = 26;

    explicit CodeGenerator(const GeneratorSettings &settings);

    // Empty when the settings cannot make codes; otherwise the reason.
    static QString validate(const GeneratorSettings &settings);

    CameraMessage next_message();
    // True once the serials of the chosen length cannot fill another message.
    bool exhausted() const;

private:
    QString _next_code();
    QString _other_product_number() const;
    void _remember_clean(const QStringList &codes);

    GeneratorSettings _settings;
    QRandomGenerator _random;
    int _serial_length = 0;
    quint64 _capacity = 0;
    quint64 _offset = 0;
    quint64 _issued = 0;
    QStringList _clean_history; // recent codes of clean messages, for repeats
    int _history_next = 0;
};
