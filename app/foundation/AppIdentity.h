#pragma once

#include <QString>

// The application identifier: names the data and preferences folders and the keychain service.
inline const QString kAppIdentifier = QStringLiteral("com.tarnel.tarnelg");

// The name the window, the tray and the home page show.
inline constexpr const char *kAppTitle = "Pelko";
