#include "foundation/SystemTools.h"

#include <QDir>
#include <QFileInfo>

SystemTools &SystemTools::instance() {
    static SystemTools tools = [] {
        SystemTools t;
        const QString standins = QStringLiteral(RUVENA_SYSTEM_TOOLS_DIR);
        if (!standins.isEmpty())
            t.pointAt(standins);
        return t;
    }();
    return tools;
}

void SystemTools::pointAt(const QString &dir) {
    const QDir folder(dir);
    for (QString *tool : {&networksetup, &sh, &bash, &sudo, &stat, &chown, &chmod, &head, &mv, &rm, &mktemp, &shasum,
                          &ps, &kill, &pkill, &pgrep, &open, &groups, &killall}) {
        const QString candidate = folder.filePath(QFileInfo(*tool).fileName());
        if (QFileInfo(candidate).isExecutable())
            *tool = candidate;
    }
}
