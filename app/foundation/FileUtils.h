#pragma once

#include <QByteArray>
#include <QString>

// What a bounded read of a whole file found.
struct FileRead {
    enum class Status { read, missing, tooLarge, failed };
    Status status = Status::missing;
    QByteArray bytes;  // the whole file, when read
    qint64 size = 0;   // bytes found: the file's size, or what was read
    QString error;     // why it failed
};

// Whole-file helpers. Writes are atomic: a crash leaves either the old file or the new one.
class FileUtils {
public:
    // Writes text (UTF-8) as the whole file, creating missing parent directories; the file is
    // readable by its owner only. Logs and returns false on failure.
    static bool writeFile(const QString &path, const QString &text);
    // The whole file, refused unread when it holds more than maxBytes: its size is looked at
    // before it is opened, and at most maxBytes + 1 bytes are read, so a file that grew
    // meanwhile or a device without a size is refused too. Logs nothing.
    static FileRead readBounded(const QString &path, qint64 maxBytes);
    // readBounded with a log line for each failure: a warning when the file is missing, an
    // error when it is larger than maxBytes or cannot be read.
    static FileRead readFile(const QString &path, qint64 maxBytes);
    // Moves a file that cannot be used to path + ".bad" (replacing an older one there) by a
    // rename, or copies it there when the original is to stay; the copy is readable by its
    // owner only. The path of the copy, or an empty text with error set.
    enum class SetAside { byRename, byCopy };
    static QString setAside(const QString &path, SetAside how, QString *error);

    // Same as writeFile for bytes, without logging; error receives the reason.
    static bool writeBytesAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);
    // Copies source onto target through a temporary file beside target and a rename, so a
    // half-copied target never exists.
    static bool copyFileAtomically(const QString &source, const QString &target, QString *error = nullptr);
    // Gives an existing directory mode 0700.
    static bool makePrivateDirectory(const QString &path);
};
