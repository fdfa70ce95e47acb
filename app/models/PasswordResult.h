#pragma once

#include <QString>

// The administrator password as the password dialog answers it.
struct PasswordResult {
    QString password;
    // Whether the user wants it remembered; a remembered password comes back with true.
    bool savePassword = false;
};
