#pragma once

// Registers the one controller that "/login" and "/register" share.
class AuthBinding {
public:
    static void dependencies();
};
