// SPDX-License-Identifier: MIT
#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

// Every modal message box, question and file dialog of the station goes
// through this seam, so tests can answer them without a real modal loop.
// The main window is given one; the default shows real Qt dialogs.
class Prompter
{
public:
    virtual ~Prompter() = default;

    virtual void warning(QWidget *parent, const QString &title, const QString &text);
    virtual void critical(QWidget *parent, const QString &title, const QString &text);
    virtual void information(QWidget *parent, const QString &title, const QString &text);
    // Yes/No question; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text);
    // Empty text when cancelled.
    virtual QString open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                   const QString &filter);
    virtual QString existing_directory(QWidget *parent, const QString &caption, const QString &dir);
    // Runs a dialog modally; returns its result (QDialog::Accepted or Rejected).
    virtual int run_dialog(QDialog &dialog);
};
