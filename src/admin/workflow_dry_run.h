// The secrets dry run of one workflow: for every step, the variables it would receive and
// whether each can be read now, resolved one by one exactly as a run resolves them but
// always in failure mode "fail", without env-file values and without recording reads.
// No value is ever part of the answer: "source" holds only the stored reference of "env"
// and "vault" variables.
//
// The workflow is found by id or name first; an executor with a workflow list must then
// be allowed the id of the workflow found, so that addressing a workflow by its name
// grants nothing the list does not. Runs on the blocking pool; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace admin {

inline constexpr std::string_view kNoSuchWorkflow = "No such workflow.";

dashboard::CallFn<> api_resolve_workflow;

}  // namespace admin
