// SPDX-License-Identifier: MIT
#include "ScriptedPrompter.h"

#include <QDialog>

// Each override first appends what it was asked to shown, then answers from the script without
// opening a window. Answers are taken from the front of question_answers or path_answers, so a
// test must queue them in the order the boxes will appear. File and folder dialogs draw on the
// same path list. An exhausted list gives No or a cancelled dialog.
void ScriptedPrompter::warning(QWidget *, const QString &title, const QString &text)
{
    shown.append({QStringLiteral("warning"), title, text});
}

void ScriptedPrompter::critical(QWidget *, const QString &title, const QString &text)
{
    shown.append({QStringLiteral("critical"), title, text});
}

void ScriptedPrompter::information(QWidget *, const QString &title, const QString &text)
{
    shown.append({QStringLiteral("information"), title, text});
}

bool ScriptedPrompter::question(QWidget *, const QString &title, const QString &text)
{
    shown.append({QStringLiteral("question"), title, text});
    // Runs before the answer is taken, so the callback can still add or change it.
    if (while_question_open)
        while_question_open();
    return question_answers.isEmpty() ? false : question_answers.takeFirst();
}

QString ScriptedPrompter::open_file_name(QWidget *, const QString &caption, const QString &dir,
                                         const QString &)
{
    shown.append({QStringLiteral("open"), caption, dir});
    return path_answers.isEmpty() ? QString() : path_answers.takeFirst();
}

QString ScriptedPrompter::existing_directory(QWidget *, const QString &caption, const QString &dir)
{
    shown.append({QStringLiteral("directory"), caption, dir});
    return path_answers.isEmpty() ? QString() : path_answers.takeFirst();
}

int ScriptedPrompter::run_dialog(QDialog &dialog)
{
    shown.append({QStringLiteral("dialog"), dialog.windowTitle(), QString()});
    if (in_dialog)
        in_dialog(dialog);
    else
        dialog.reject();
    // The dialog was never executed, so the result is whatever accept() or reject() set.
    return dialog.result();
}
