// A dashboard's shared state over a temporary folder: the project folder (its settings
// land there while no state root is set) and the report folder, both inside it.
#pragma once

#include "dashboard/app_state.h"
#include "support/temp_dir.h"

namespace test_support {

struct DashboardState {
  TempDir dir;
  dashboard::AppState state;

  DashboardState() {
    state.project_dir = dir.path() / "project";
    state.report_dir = dir.path() / "reports";
  }
};

}  // namespace test_support
