// Putting a finished report where people look at it: the per-step copy of a step's HTML
// report into the run folder (with its report tree beside it as results.json), and the
// terminal print-out of a report on standard output.
//
// copy_step_report runs on the thread that executes the run, once per step; it never
// fails toward its caller. The print-out runs once, after a terminal run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "report/flat_report.h"
#include "report/report.h"

namespace report {

// "step-{index + 1}-{safe name}": every character of the name that is not a Unicode
// letter or digit, or "-", becomes "_" (one for one).
std::string step_dir_name(std::size_t step_index, std::string_view step_name);

// Copies <step folder>/html-report into <run folder>/html-report/<step_dir_name> (or
// creates that folder empty when the step has no HTML report), then writes the report,
// pretty, to results.json in it, replacing any copied file of that name. Failures are
// swallowed: a step without HTML report or results.json is not an error here.
void copy_step_report(const std::filesystem::path& step_folder, const std::filesystem::path& run_folder,
                      std::size_t step_index, std::string_view step_name, const Report& report);

// The print-out: banner, one line per test (its project in brackets when it has one), the
// first lines of each distinct failure message of the test, the summary from Stats alone
// and the verdict. render_* give the text; display_* write it to standard output, without
// terminal control sequences when colour_wanted says no.
std::string render_report(const Report& report);
// Standard output is a terminal and NO_COLOR is unset or empty.
bool colour_wanted();
std::string render_suite(const Suite& suite, std::size_t depth);
void display_report(const Report& report);
void display_suite(const Suite& suite, std::size_t depth);
// The same print-out of a flat report's tree, made and written piece by piece.
void render_report(const FlatReport& report, const PieceSink& put);
void display_report(const FlatReport& report);

}  // namespace report
