// SPDX-License-Identifier: MIT
#include "epcis/SecretText.h"

#include <QByteArray>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>
#endif

const QString SecretText::kPrefix = QStringLiteral("dpapi:");

#ifdef Q_OS_WIN
namespace {

// Ties the protected bytes to this use, so that another program's DPAPI
// blob pasted into the file is not opened as ours.
QByteArray entropy()
{
    return QByteArrayLiteral("Tessarin settings secret");
}

} // namespace
#endif

bool SecretText::protects()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

QString SecretText::protect(const QString &plain)
{
    if (plain.isEmpty())
        return plain;
#ifdef Q_OS_WIN
    QByteArray bytes = plain.toUtf8();
    QByteArray salt = entropy();
    DATA_BLOB in{DWORD(bytes.size()), reinterpret_cast<BYTE *>(bytes.data())};
    DATA_BLOB extra{DWORD(salt.size()), reinterpret_cast<BYTE *>(salt.data())};
    DATA_BLOB out{0, nullptr};
    // Machine scope: the station may be set up under an integrator's account
    // and run under the operator's.
    const BOOL ok = CryptProtectData(&in, L"Tessarin", &extra, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
    SecureZeroMemory(bytes.data(), size_t(bytes.size()));
    if (!ok)
        return plain; // still usable; the next save tries again
    const QByteArray blob(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    LocalFree(out.pbData);
    return kPrefix + QString::fromLatin1(blob.toBase64());
#else
    return plain;
#endif
}

SecretText::Result SecretText::reveal(const QString &stored, QString *plain)
{
    if (!stored.startsWith(kPrefix)) {
        *plain = stored;
        return {true, QString()};
    }
#ifdef Q_OS_WIN
    QByteArray blob = QByteArray::fromBase64(stored.mid(kPrefix.size()).toLatin1());
    QByteArray salt = entropy();
    DATA_BLOB in{DWORD(blob.size()), reinterpret_cast<BYTE *>(blob.data())};
    DATA_BLOB extra{DWORD(salt.size()), reinterpret_cast<BYTE *>(salt.data())};
    DATA_BLOB out{0, nullptr};
    if (blob.isEmpty()
        || !CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {false, QStringLiteral("защищенный пароль или токен не открывается на этом компьютере, задайте его заново")};
    *plain = QString::fromUtf8(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return {true, QString()};
#else
    return {false, QStringLiteral("защищенный пароль или токен открывается только в Windows, задайте его заново")};
#endif
}
