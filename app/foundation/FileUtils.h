#pragma once

#include <QString>

#include <optional>

// Whole-file helpers. Writes are atomic: a crash leaves either the old file or the new one.
class FileUtils {
public:
    // Writes text (UTF-8) as the whole file, creating missing parent directories; the file is
    // readable by its owner only. Logs and returns false on failure.
    static bool writeFile(const QString &path, const QString &text);
    // The whole file as UTF-8 text; nullopt (with a warning) when it is missing, or an error
    // when it cannot be read.
    static std::optional<QString> readFile(const QString &path);

    // Same as writeFile for bytes, without logging; error receives the reason.
    static bool writeBytesAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);
    // Copies source onto target through a temporary file beside target and a rename, so a
    // half-copied target never exists.
    static bool copyFileAtomically(const QString &source, const QString &target, QString *error = nullptr);
    // Gives an existing directory mode 0700.
    static bool makePrivateDirectory(const QString &path);
};
