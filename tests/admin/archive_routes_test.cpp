// Archive maintenance: the size texts, and on a real dashboard the statistics and the
// clean-up that deletes only archives past the archive retention.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/admin_server.h"
#include "admin/archive_routes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::account;
using test_support::AdminServer;

TEST(ArchiveRoutes, SizeTexts) {
  // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, and 1023.999 KB is
  // then shown as 1024.0 KB. GB is the largest unit, so 2 to the power of 40 stays 1024.0 GB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1023, "1023 B"},    {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1048575, "1024.0 KB"}, {std::uint64_t{1} << 40, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(admin::format_size(bytes), text) << bytes;
}

TEST(ArchiveRoutes, CleanUpFreesWhatItSays) {
  // One archive long past, one far in the future with its extension in capitals, and a file that
  // is no archive. The statistics count the first two: 2048 + 100 = 2148 bytes in 2 files.
  AdminServer server({account("sam", "superAdmin")}, [](test_support::Instance& inst) {
    const fs::path archive = inst.report_dir() / "_archive";
    test_support::write_file(archive / "2001-01-01_00-00-00.zip", std::string(2048, 'z'));
    test_support::write_file(archive / "2999-01-01_00-00-00.ZIP", std::string(100, 'z'));
    test_support::write_file(archive / "notes.txt", "x");
  });
  ASSERT_NE(server.port(), 0) << server.startup();
  // Changes the settings of the running server between cases. The run retention stays at 30
  // throughout, so the answers for absent and zero show that it does not stand in for the archive
  // retention.
  const auto set_retention = [&](std::optional<std::uint32_t> days, std::uint32_t run_days) {
    auto doc = server.velmora();
    doc.project_settings.archive_retention_days = days;
    doc.project_settings.retention_days = run_days;
    server.save_velmora(doc);
  };
  const std::string off =
      R"({"freed_bytes":0,"message":"Archive retention is off (set 'Archive retention' above to a number of days first).","removed":0,"success":false})";
  const std::string nothing =
      R"({"freed_bytes":0,"message":"Nothing to delete - no archived run is past the retention threshold.","removed":0,"success":true})";
  struct Case {
    std::string what;
    std::optional<std::uint32_t> days;
    std::string info;
    std::string clean;
  };
  // The order matters, since all cases share one folder: "thirty days" deletes the old archive and
  // "again" finds 100 bytes left. The largest 32-bit number of days, more than 11 million years,
  // must put the threshold far in the past and not wrap round to a date that deletes something.
  const Case cases[] = {
      {"absent", std::nullopt, R"({"bytes":2148,"files":2,"retention_days":0})", off},
      {"zero", 0, R"({"bytes":2148,"files":2,"retention_days":0})", off},
      {"reaching before 1970", 4294967295u, R"({"bytes":2148,"files":2,"retention_days":4294967295})", nothing},
      {"thirty days", 30, R"({"bytes":2148,"files":2,"retention_days":30})",
       R"({"freed_bytes":2048,"message":"Deleted 1 archived run(s), freed 2.0 KB.","removed":1,"success":true})"},
      {"again", 30, R"({"bytes":100,"files":1,"retention_days":30})", nothing},
  };
  for (const Case& c : cases) {
    set_retention(c.days, 30);
    EXPECT_EQ(server.call("GET", "/api/admin/archive", "sam").body, c.info) << c.what;
    EXPECT_EQ(server.call("POST", "/api/admin/archive/clean", "sam").body, c.clean) << c.what;
  }
  // The text file was never counted and must also survive the clean-up.
  EXPECT_EQ(test_support::names_in(server.instance().report_dir() / "_archive"),
            (std::vector<std::string>{"2999-01-01_00-00-00.ZIP", "notes.txt"}));
}

}  // namespace
