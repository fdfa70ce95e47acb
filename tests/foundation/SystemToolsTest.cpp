#include "foundation/SystemTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(SystemToolsTest, DefaultsAreTheMacOsPathsAndStandInsReplaceOnlyWhatExists) {
    SystemTools tools;
    EXPECT_EQ(tools.networksetup, QStringLiteral("/usr/sbin/networksetup"));
    EXPECT_EQ(tools.groups, QStringLiteral("/usr/bin/groups"));

    QTemporaryDir dir;
    QFile sudo(QDir(dir.path()).filePath(QStringLiteral("sudo")));
    ASSERT_TRUE(sudo.open(QIODevice::WriteOnly));
    sudo.write("#!/bin/sh\n");
    sudo.close();
    sudo.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    tools.pointAt(dir.path());
    EXPECT_EQ(tools.sudo, QDir(dir.path()).filePath(QStringLiteral("sudo")));
    EXPECT_EQ(tools.stat, QStringLiteral("/usr/bin/stat"));
}
