#pragma once

#include <QString>

// Where everything of the client lives: the data directory with its fixed subdirectories,
// the system's temporary directory, and the asset bundle beside the binaries.
class PathManager {
public:
    static PathManager &getInstance();

    // The data directory; empty until initialize().
    QString basePath() const { return _basePath; }
    // Whether the data directory is known (an absolute path). Until then every data path below is
    // relative to whatever the working directory is, and nothing may be written there.
    bool hasDataDirectory() const;
    // The system's temporary directory; "/tmp" until initialize().
    QString tempDir() const { return _tempDir; }

    // Takes the platform's application-support and temporary directories, then creates the
    // data directories. Throws std::runtime_error when no application-support directory is known.
    void initialize();
    // The platform's application-support directory of the client, known before initialize().
    // Throws std::runtime_error when the platform names none.
    QString applicationSupportPath() const;
    // Creates every data directory (mode 0700) and the pid directory; a directory that fails is
    // reported on the console and the next one is prepared all the same.
    void createDirectories();
    // Copies each geo data file that is missing from the assets, atomically. A file that
    // cannot be copied does not keep the others from being copied; afterwards the failures are
    // thrown together as std::runtime_error.
    void initializeDataFiles();
    // Empties the client's "temp" directory (recursively, never following links). Throws
    // std::runtime_error on failure, and refuses to act without an absolute data directory.
    void cleanTempFiles();

    QString configPath() const;
    QString getConfigFilePath() const;
    QString logPath() const;
    QString tempPath() const;
    QString corePath() const;
    QString getClashCorePath() const;
    QString mihomoPath() const;
    QString mihomoConfigPath() const;
    QString pidPath() const;
    // A fresh "pelko_<uuid>.sock" name in tempDir on every call.
    QString getSocketPath() const;

    // The account's home as the user database names it (not $HOME, which whoever starts the
    // client sets); empty when the database names none.
    QString accountHome() const;

    // A file of the asset bundle, e.g. "assets/dep/geoip.dat".
    QString assetPath(const QString &relative) const;

    // Test seams: where initialize() finds the platform's directories and the assets, and the
    // account's home.
    void setPlatformDirectories(const QString &applicationSupport, const QString &temp);
    void setAccountHome(const QString &home);
    void setAssetsRoot(const QString &dirHoldingAssets);
    void resetForTests();

private:
    PathManager() = default;
    QString join(std::initializer_list<QString> parts) const;

    QString _basePath;
    QString _tempDir = QStringLiteral("/tmp");
    QString _platformSupportOverride;
    QString _platformTempOverride;
    QString _assetsRootOverride;
    QString _accountHomeOverride;
};
