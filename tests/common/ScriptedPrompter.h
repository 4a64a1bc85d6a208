// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <functional>
#include <QString>
#include <QStringList>

#include "ui/Prompter.h"

// Answers the station's modal boxes and file dialogs from a script and records
// what was asked, so no test ever waits on a real modal loop.
class ScriptedPrompter : public Prompter
{
public:
    struct Shown
    {
        QString kind; // "warning", "critical", "information", "question", "open", "directory"
        QString title;
        QString text;
    };

    void warning(QWidget *, const QString &title, const QString &text) override;
    void critical(QWidget *, const QString &title, const QString &text) override;
    void information(QWidget *, const QString &title, const QString &text) override;
    bool question(QWidget *, const QString &title, const QString &text) override;
    QString open_file_name(QWidget *, const QString &caption, const QString &dir,
                           const QString &filter) override;
    QString existing_directory(QWidget *, const QString &caption, const QString &dir) override;
    int run_dialog(QDialog &dialog) override;

    // Answers for the next questions (true = Yes); No when the list is empty.
    QList<bool> question_answers;
    // Answers for the next file and folder dialogs; empty text = cancelled.
    QStringList path_answers;
    // Runs while a question is open, as the modal loop would let events run.
    std::function<void()> while_question_open;

    // Plays the operator in a dialog: fills widgets, presses OK (accept()) or
    // Cancel (reject()). Without it the dialog is cancelled.
    std::function<void(QDialog &)> in_dialog;

    QList<Shown> shown;
};
