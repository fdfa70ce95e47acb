#pragma once

// The app-wide initial binding: the shell runs it once before the first page, and every
// registration it makes is permanent (the dashboard controller lives for the whole run). "/home"
// runs it again; the container keeps what exists.
class DashboardBinding {
public:
    static void dependencies();
};
