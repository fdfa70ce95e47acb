#include "settings/PasswordPrompt.h"

namespace {
PasswordPrompt *g_prompt = nullptr;
}

PasswordPrompt *PasswordPrompt::current() {
    return g_prompt;
}

void PasswordPrompt::setCurrent(PasswordPrompt *prompt) {
    g_prompt = prompt;
}
