// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <deque>

// The rows of the marking table, kept compact: a day-long batch adds a
// million rows, and a table of widget items (three items a row, each with
// its own text, brushes and role list) cost about 1.8 KB a row. A row here is
// the code (shared with the batch's other lists, not copied), the time of
// day and the index of its status text; the few status texts are kept once.
class MarkingTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { TimeColumn = 0, CodeColumn = 1, StatusColumn = 2 };

    explicit MarkingTableModel(QObject *parent = nullptr);

    // Appends a row: `seconds` since midnight (local), the code as shown,
    // the status text and whether the row is a valid one.
    void append_row(int seconds, const QString &code, const QString &status, bool valid);
    void clear();

    int row_count() const { return static_cast<int>(_rows.size()); }
    const QString &code(int row) const { return _rows[size_t(row)].code; }
    bool is_valid(int row) const { return _rows[size_t(row)].valid; }
    // The cell's text as the operator sees it.
    QString text(int row, int column) const;
    // Status texts kept (for tests of the text pool).
    int status_text_count() const { return _status_texts.size(); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Row
    {
        QString code;
        quint32 seconds : 17;
        quint32 valid : 1;
        quint32 status;
    };

    quint32 _status_index(const QString &status);

    // Grows by small blocks: a vector of a million rows would move them all
    // at once each time it doubled, on the window's thread.
    std::deque<Row> _rows;
    QStringList _status_texts;
    QHash<QString, quint32> _status_lookup;
};
