// SPDX-License-Identifier: MIT
#include "ui/Prompter.h"

#include <QDialog>
#include <QFileDialog>

// Puts Qt's own message boxes and dialogs behind the virtual calls of Prompter. Each call holds
// its caller in a modal loop until the operator has answered, then hands back the answer where
// there is one. No state is kept between calls, so a subclass can override one of them and leave
// the others alone.
void Prompter::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

void Prompter::critical(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text);
}

void Prompter::information(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

bool Prompter::question(QWidget *parent, const QString &title, const QString &text)
{
    // No is the default: a stray touch must not confirm a change to the batch.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No)
           == QMessageBox::Yes;
}

QString Prompter::open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString Prompter::existing_directory(QWidget *parent, const QString &caption, const QString &dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// exec() runs an event loop of its own, so timers and signals keep firing while the caller waits.
int Prompter::run_dialog(QDialog &dialog)
{
    return dialog.exec();
}
