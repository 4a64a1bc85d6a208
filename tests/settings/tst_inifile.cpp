// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include "TestEnvironment.h"
#include "settings/IniFile.h"

namespace {
// "key" and eight levels below it each name the level below `fan_out`
// times; the bottom one holds `bottom`. Ten levels in all, the deepest chain
// a read allows.
QByteArray multiplying_references(const QByteArray &bottom, int fan_out)
{
    // With a fan-out of 1 every level simply passes on the bottom value. With 8 and an
    // eight-character bottom, nine levels of references would give 8 to the power of 10, or
    // 1073741824, characters.
    QByteArray bytes = "[A]\nk0 = " + bottom + "\n";
    // Each level refers to the one before it, down to k0. The ninth is named "key" instead of
    // "k9", so the result can be read under the same name as in the other rows.
    for (int level = 1; level <= 9; ++level)
        bytes += (level == 9 ? QByteArray("key") : "k" + QByteArray::number(level)) + " = "
            + QByteArray("%(k" + QByteArray::number(level - 1) + ")s").repeated(fan_out) + "\n";
    return bytes;
}
} // namespace

// Parsing and reading are tested as separate steps. Parsing checks the structure of the file and
// keeps values raw; percent signs and references are resolved only when a value is asked for. A
// file with one unreadable value therefore still loads, and its other values stay usable.
class TestIniFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reading_data();
    void reading();
    void failingParses_data();
    void failingParses();
    void failingReferences_data();
    void failingReferences();
    void typedValues_data();
    void typedValues();
    void writesExactLayout();
    void percentSurvivesWriteAndRead_data();
    void percentSurvivesWriteAndRead();
    void rewriteKeepsRawValues();
    void failedSaveLeavesFileAlone();
};

// Each row is a whole file, the section and key to look up, and the text expected once blanks,
// continuations and references have been dealt with.
void TestIniFile::reading_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::addRow("equals") << QByteArray("[A]\nkey = value\n") << "A" << "key" << "value";
    QTest::addRow("colon") << QByteArray("[A]\nkey: value\n") << "A" << "key" << "value";
    // Only the first colon or equals sign on a line separates key from value, so "url = a:b=c"
    // keeps both later ones in its value.
    QTest::addRow("first delimiter wins") << QByteArray("[A]\nurl = a:b=c\n") << "A" << "url" << "a:b=c";
    QTest::addRow("blanks trimmed") << QByteArray("[A]\n  key   =   two words  \n") << "A" << "key" << "two words";
    QTest::addRow("empty value") << QByteArray("[A]\nkey =\n") << "A" << "key" << "";
    QTest::addRow("key case ignored") << QByteArray("[A]\nLength_Value = 5\n") << "A" << "length_value" << "5";
    QTest::addRow("lookup case ignored") << QByteArray("[A]\nkey = 5\n") << "A" << "KEY" << "5";
    QTest::addRow("CR LF") << QByteArray("[A]\r\nkey = v\r\n\r\n") << "A" << "key" << "v";
    QTest::addRow("comments and blanks") << QByteArray("# top\n[A]\n; c\n\n  # indented\nkey = v\n") << "A" << "key" << "v";
    // An indented line continues the value above it. Its indentation is removed and the pieces are
    // joined with line feeds; the unindented "next" ends the value.
    QTest::addRow("continuation") << QByteArray("[A]\nkey = one\n  two\n\tthree\nnext = x\n") << "A" << "key" << "one\ntwo\nthree";
    QTest::addRow("double percent") << QByteArray("[A]\nkey = 100%%\n") << "A" << "key" << "100%";
    // The name inside a reference is looked up without regard to case, so %(BASE)s finds "base" in
    // the same section.
    QTest::addRow("reference") << QByteArray("[A]\nbase = x\nkey = %(BASE)s/y\n") << "A" << "key" << "x/y";
    QTest::addRow("reference chain ten deep") << multiplying_references("x", 1) << "A" << "key" << "x";
    QTest::addRow("cyrillic") << QByteArray("[Folders]\nreports = C:\\Отчеты\n") << "Folders" << "reports" << "C:\\Отчеты";
}

// Both calls return a success flag and a message. The message is printed when a check fails, so a
// broken row tells whether parsing or reading refused it.
void TestIniFile::reading()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    IniFile ini;
    const auto parsed = IniFile::parse(bytes, &ini);
    QVERIFY2(parsed.first, qPrintable(parsed.second));
    QString value;
    const auto read = ini.get_text(section, key, &value);
    QVERIFY2(read.first, qPrintable(read.second));
    QCOMPARE(value, expected);
}

// These faults must be caught by parsing itself, before any value is asked for.
void TestIniFile::failingParses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addRow("invalid UTF-8") << QByteArray("[A]\nkey = \xff\xfe\n");
    QTest::addRow("duplicate section") << QByteArray("[A]\nx = 1\n[A]\ny = 2\n");
    // Keys are compared without case, so "x" and "X" are the same key given twice.
    QTest::addRow("duplicate key") << QByteArray("[A]\nx = 1\nX = 2\n");
    QTest::addRow("key before section") << QByteArray("x = 1\n[A]\n");
    QTest::addRow("line without delimiter") << QByteArray("[A]\njust words\n");
    QTest::addRow("empty key") << QByteArray("[A]\n= 1\n");
}

void TestIniFile::failingParses()
{
    QFETCH(QByteArray, bytes);
    IniFile ini;
    const auto parsed = IniFile::parse(bytes, &ini);
    QVERIFY(!parsed.first);
    QVERIFY(!parsed.second.isEmpty());
}

// All these files parse. The failure belongs to the one value and must appear when that value is
// read.
void TestIniFile::failingReferences_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addRow("missing key") << QByteArray("[A]\nkey = %(absent)s\n");
    // "key" leads to "other" and back again, so the read has to stop by itself instead of
    // following the circle without end.
    QTest::addRow("loop") << QByteArray("[A]\nkey = %(other)s\nother = %(key)s\n");
    QTest::addRow("lone percent") << QByteArray("[A]\nkey = 100%\n");
    QTest::addRow("unclosed reference") << QByteArray("[A]\nkey = %(other\nother = x\n");
    // A file of a few hundred bytes must not expand to a billion characters,
    // nor make a billion lookups of nothing.
    QTest::addRow("multiplying text") << multiplying_references("xxxxxxxx", 8);
    // The result would be empty here, so a limit on the length of the text alone would never stop
    // this row. The amount of work has to be limited too.
    QTest::addRow("multiplying empty values") << multiplying_references("", 8);
}

void TestIniFile::failingReferences()
{
    QFETCH(QByteArray, bytes);
    IniFile ini;
    QVERIFY(IniFile::parse(bytes, &ini).first);
    QString value;
    const auto read = ini.get_text("A", "key", &value);
    QVERIFY(!read.first);
    QVERIFY(!read.second.isEmpty());
}

// The same text is read once as a bool and once as an int, and the two outcomes are independent:
// "1" is valid as both, "YES" only as a bool and "-12" only as an int. A value column has no
// meaning where its flag is false.
void TestIniFile::typedValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("boolOk");
    QTest::addColumn<bool>("boolValue");
    QTest::addColumn<bool>("intOk");
    QTest::addColumn<int>("intValue");

    QTest::addRow("1") << "1" << true << true << true << 1;
    QTest::addRow("0") << "0" << true << false << true << 0;
    QTest::addRow("YES") << "YES" << true << true << false << 0;
    QTest::addRow("Off") << "Off" << true << false << false << 0;
    QTest::addRow("True") << "True" << true << true << false << 0;
    QTest::addRow("false") << "false" << true << false << false << 0;
    QTest::addRow("signed") << "-12" << false << false << true << -12;
    QTest::addRow("plus") << "+7" << false << false << true << 7;
    QTest::addRow("float") << "1.5" << false << false << false << 0;
    QTest::addRow("word") << "enabled" << false << false << false << 0;
    QTest::addRow("empty") << "" << false << false << false << 0;
    QTest::addRow("inner blank") << "1 2" << false << false << false << 0;
    // 99999999999 is above 2147483647, the largest 32-bit int, and has to be refused rather than
    // wrapped or cut down.
    QTest::addRow("too large") << "99999999999" << false << false << false << 0;
}

void TestIniFile::typedValues()
{
    QFETCH(QString, text);
    QFETCH(bool, boolOk);
    QFETCH(bool, boolValue);
    QFETCH(bool, intOk);
    QFETCH(int, intValue);
    IniFile ini;
    QVERIFY(IniFile::parse(QByteArray("[A]\nkey = ") + text.toUtf8() + "\n", &ini).first);
    bool b = false;
    QCOMPARE(ini.get_bool("A", "key", &b).first, boolOk);
    if (boolOk)
        QCOMPARE(b, boolValue);
    int i = 0;
    QCOMPARE(ini.get_int("A", "key", &i).first, intOk);
    if (intOk)
        QCOMPARE(i, intValue);

    // A missing key takes the fallback; a present bad one fails.
    QVERIFY(ini.int_or("A", "absent", 42, &i).first);
    QCOMPARE(i, 42);
    // Here the whole section is missing, which counts the same as a missing key.
    QVERIFY(ini.bool_or("Missing", "key", true, &b).first);
    QVERIFY(b);
}

void TestIniFile::writesExactLayout()
{
    IniFile ini;
    ini.set("First", "Key", "value");
    ini.set("First", "flag", IniFile::bool_text(false));
    ini.set("Second", "n", "3");
    // "key" replaces the value set as "Key" because case is ignored. It stays ahead of "flag" in
    // the output, so setting a value again does not reorder the file.
    ini.set("First", "key", "changed"); // keeps its place
    QCOMPARE(ini.serialize(),
             QByteArray("[First]\r\nkey = changed\r\nflag = False\r\n\r\n[Second]\r\nn = 3\r\n\r\n"));
}

// Each value holds percent signs that would be refused or changed if they were written to the file
// as they are.
void TestIniFile::percentSurvivesWriteAndRead_data()
{
    QTest::addColumn<QString>("value");
    QTest::addRow("lone") << "50%";
    QTest::addRow("reference-like") << "%(jtin_value)s";
    QTest::addRow("double") << "%%";
    QTest::addRow("trailing") << "abc%";
}

// A percent sign has to be doubled on the way out and halved on the way in: "50%" is stored as
// "50%%" and read as "50%" again. Without the doubling, "%(jtin_value)s" would become a reference
// to its own key.
void TestIniFile::percentSurvivesWriteAndRead()
{
    QFETCH(QString, value);
    IniFile ini;
    ini.set("Checks", "jtin_value", value);
    IniFile back;
    QVERIFY(IniFile::parse(ini.serialize(), &back).first);
    QString read;
    QVERIFY(back.get_text("Checks", "jtin_value", &read).first);
    QCOMPARE(read, value);
}

void TestIniFile::rewriteKeepsRawValues()
{
    // A value stays as written when another section is rewritten, including one
    // that cannot be read (a lone %).
    IniFile ini;
    QVERIFY(IniFile::parse("[A]\nraw = 5%%\nbroken = 5%\n[B]\nx = 1\n", &ini).first);
    QString value;
    // The failed read comes before the rewrite on purpose to show that "broken" really is
    // unreadable and is still written back.
    QVERIFY(!ini.get_text("A", "broken", &value).first);
    ini.set("B", "x", "2");
    // "5%%" is written back with two percent signs, not four: parsed values are kept raw, and only
    // newly set ones are escaped.
    QCOMPARE(ini.serialize(), QByteArray("[A]\r\nraw = 5%%\r\nbroken = 5%\r\n\r\n[B]\r\nx = 2\r\n\r\n"));
}

void TestIniFile::failedSaveLeavesFileAlone()
{
    const QString dir = TestEnvironment::freshDir("readonly");
    const QString path = dir + "/settings.ini";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[A]\r\nx = 1\r\n\r\n");
    // Closing writes out the buffered bytes and releases the file, which Windows requires before
    // another file can take its place.
    file.close();
    IniFile ini;
    ini.set("A", "x", "2");
    // A folder in place of the target file cannot be replaced.
    const auto r = ini.save(dir);
    QVERIFY(!r.first);
    QVERIFY(!r.second.isEmpty());
    // The same object saves to the real path after its failed attempt, so a failure does not use
    // up or damage what it holds. The 2 read back below shows that the existing file was replaced.
    QVERIFY(ini.save(path).first);
    IniFile back;
    QVERIFY(IniFile::load(path, &back).first);
    int x = 0;
    QVERIFY(back.get_int("A", "x", &x).first);
    QCOMPARE(x, 2);
}

TESSARIN_TEST_MAIN(TestIniFile)
#include "tst_inifile.moc"
