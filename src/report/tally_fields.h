// The field table of report::Tally, for the source files that declare a record holding
// one: a record that inherits the tally and writes its counts flat splices these fields
// into its own table where the counts stand among its keys,
//
//   static constexpr auto fields = std::tuple_cat(std::make_tuple(field("id", &C::id)),
//                                                 common::Table<report::Tally>::fields,
//                                                 std::make_tuple(field("total", &C::total)));
//
// and one that adds the unknown count writes the tally's fields followed by its own.
#pragma once

#include <tuple>

#include "common/record_table.h"
#include "report/tally.h"

OMBRIX_WRITTEN_FIELDS(report::Tally, std::make_tuple(field("passed", &R::passed), field("failed", &R::failed),
                                                     field("flaky", &R::flaky), field("skipped", &R::skipped)));
