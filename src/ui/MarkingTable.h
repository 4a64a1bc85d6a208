// SPDX-License-Identifier: MIT
#pragma once

#include <QTableView>

#include "ui/MarkingTableModel.h"

// The marking table of the main window: a view over its compact rows.
class MarkingTable : public QTableView
{
    Q_OBJECT
public:
    explicit MarkingTable(QWidget *parent = nullptr);

    MarkingTableModel &rows() { return _rows; }
    const MarkingTableModel &rows() const { return _rows; }
    int rowCount() const { return _rows.row_count(); }

private:
    MarkingTableModel _rows;
};
