// SPDX-License-Identifier: MIT
#pragma once

// Task files made and inspected through openpyxl, and a main window set up
// for aggregation, shared by the aggregation tests.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTableWidget>
#include <QtTest>

#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"

namespace TaskFile {

inline const char *kMakeScript = R"PY(
import json, sys, openpyxl
layout = json.loads(sys.argv[2])
wb = openpyxl.Workbook()
for i, sheet in enumerate(layout["sheets"]):
    ws = wb.active if i == 0 else wb.create_sheet()
    ws.title = sheet["name"]
    for row in sheet["rows"]:
        ws.append(row)
wb.save(sys.argv[1])
)PY";

inline const char *kDumpScript = R"PY(
import json, sys, warnings
warnings.simplefilter("error")
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames, "active": wb.active.title, "rows": {}, "used_header": {}}
for ws in wb.worksheets:
    out["rows"][ws.title] = [[c.value for c in row] for row in ws.iter_rows()]
    for c in ws[1]:
        if c.value == "Использован":
            out["used_header"][ws.title] = {"fill": c.fill.fgColor.rgb if c.fill.fill_type == "solid" else None,
                                            "bold": bool(c.font.b), "h": c.alignment.horizontal}
            break
print(json.dumps(out))
)PY";

// rows: a list of lists of strings, numbers or nulls. Returns Python's
// complaint, empty when the file was written.
inline QString make(const QString &path, const QJsonArray &sheets)
{
    QByteArray err;
    const QString layout = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("sheets"), sheets}})
                                               .toJson(QJsonDocument::Compact));
    const int rc = TestEnvironment::runPython(QString::fromUtf8(kMakeScript), {path, layout}, nullptr, &err);
    return rc == 0 ? QString() : QStringLiteral("openpyxl (exit %1): %2").arg(rc).arg(QString::fromUtf8(err));
}

inline QJsonObject sheet(const QString &name, const QJsonArray &rows)
{
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("rows"), rows}};
}

inline QJsonObject dump(const QString &path)
{
    QByteArray out, err;
    if (TestEnvironment::runPython(QString::fromUtf8(kDumpScript), {path}, &out, &err) != 0)
        qWarning().noquote() << QString::fromUtf8(err);
    return QJsonDocument::fromJson(out).object();
}

inline QJsonArray sheet_rows(const QJsonObject &dumped, const QString &name)
{
    return dumped.value(QStringLiteral("rows")).toObject().value(name).toArray();
}

// settings.ini with aggregation on, N codes per box and the two folders.
// Returns why it could not be written, empty when it was.
inline QString write_settings(const QString &tasks, const QString &archive, int per_box = 3, bool use_xlsx = true)
{
    QFile file(TestEnvironment::appDir() + QStringLiteral("/settings.ini"));
    const QByteArray text =
        QStringLiteral("[Network_Relay]\r\nsorter_count = %1\r\n%2\r\n[Folders]\r\ntasks = %3\r\narchive = %4\r\n")
            .arg(per_box)
            .arg(use_xlsx ? QStringLiteral("sorter_use_xlsx = True") : QString())
            .arg(tasks, archive)
            .toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
        return file.fileName() + QStringLiteral(": ") + file.errorString();
    return {};
}

inline QStringList events(const MainWindow &window)
{
    QStringList out;
    for (int row = 0; row < window.events_table->rowCount(); ++row)
        out.append(window.events_table->item(row, 1)->text());
    return out;
}

// Event lines added since `from`.
inline QStringList events_since(const MainWindow &window, int from)
{
    return events(window).mid(from);
}

} // namespace TaskFile
