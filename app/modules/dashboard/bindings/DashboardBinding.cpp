#include "modules/dashboard/bindings/DashboardBinding.h"

void DashboardBinding::dependencies() {}
