// xolmetrics run as a user runs it: collection switched on and off, the
// report, its details and OpenMetrics of a worker's locks, the files it
// writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolsTest, LockMetricsReportAndOpenMetrics) {
  start_server({"--buckets", "50,500,5000,50000"});
  EXPECT_EQ(run({"xolmetrics", "mode"}).out, "off\n");
  // Collection off says how to switch it on, now and from the server's start.
  Outcome refused = run({"xolmetrics", "report"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("LockMetrics data is OFF."), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("`xolmetrics on` switches it on"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("xolserver --lock-metrics"), std::string::npos) << refused.err;
  Outcome waiting = run({"xolmetrics", "watch", "1", "1"});  // the refresh mode goes on
  EXPECT_EQ(waiting.code, 0);
  EXPECT_EQ(
      waiting.out.rfind("LOCK METRICS: LockMetrics data is OFF. (-5048); collection is off", 0), 0u)
      << waiting.out;
  Outcome quiet = run({"xolmetrics", "openmetrics"});
  EXPECT_EQ(quiet.out.rfind(
                "# TYPE xol_lock_collection_enabled gauge\n"
                "# HELP xol_lock_collection_enabled 1 while the historian collects lock metrics.\n"
                "xol_lock_collection_enabled{xol_instance=\"" +
                    instance_ + "\"} 0\n",
                0),
            0u)
      << quiet.out;
  EXPECT_EQ(count_of(quiet.out, "# TYPE xol_lock_wait_seconds"), 0) << quiet.out;
  EXPECT_NE(quiet.err.find("`xolmetrics on` switches it on"), std::string::npos) << quiet.err;
  EXPECT_EQ(run({"xolmetrics", "buckets"}).out, "buckets: 0-50 51-500 501-5000 5001-50000\n");
  EXPECT_EQ(run({"xolmetrics", "buckets", "0-10,11-100,101-1000,1001-100000"}).code, 0);
  EXPECT_EQ(run({"xolmetrics", "names", "on"}).code, 0);
  EXPECT_EQ(run({"xolmetrics", "on"}).out, "collection on\n");
  Outcome busy = run({"xolmetrics", "buckets", "10,20,30,40"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("-5050"), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("only while collection is off"), std::string::npos) << busy.err;

  // A worker that stays attached keeps its counters visible.
  std::string batch;
  for (int i = 0; i < 30; ++i) batch += "insert 5 " + std::to_string(100 + i) + "\n";
  for (int i = 0; i < 12; ++i) batch += "search 5 " + std::to_string(100 + i) + "\n";
  Process worker;
  ASSERT_TRUE(worker.start({"xolkey", "-r", "KHORUS_AGGR", "-a", "1", "batch", "--stay"}, batch));
  ASSERT_TRUE(worker.wait_for("staying attached")) << worker.out();

  // The compact report: the locks taken, a few lines each; the others named once.
  Outcome report = run({"xolmetrics", "report"});
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_NE(report.out.find("archives KHORUS_AGGR (repository 1)\n"), std::string::npos);
  EXPECT_NE(report.out.find("  hold   <= 10 us: "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("  busiest: xolkey 2\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("nobody took: map table, archives KHORUS (repository 0)"),
            std::string::npos);
  EXPECT_LE(count_lines(report.out), 20) << report.out;
  // The details: the thirty inserts run under one hold of the archives
  // lock, and so do the twelve searches.
  Outcome details = run({"xolmetrics", "report", "--details"});
  EXPECT_NE(details.out.find("store_event=1 xol_find_arc_rec=1\n"), std::string::npos)
      << details.out;
  EXPECT_NE(details.out.find("wait histogram"), std::string::npos);
  EXPECT_NE(details.out.find("|#"), std::string::npos);  // bars drawn
  // -r limits every section to that repository's lock.
  Outcome one = run({"xolmetrics", "-r", "KHORUS", "report"});
  EXPECT_EQ(one.out.find("event queue"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("nobody took: archives KHORUS (repository 0)\n"), std::string::npos);

  // Series by executable name; the pid label on request.
  Outcome summed = run({"xolmetrics", "-r", "KHORUS_AGGR", "openmetrics"});
  EXPECT_NE(
      summed.out.find("xol_lock_hold_seconds_count{xol_instance=\"" + instance_ +
                      "\",lock=\"archives\",repository=\"KHORUS_AGGR\",process=\"xolkey\"} 2\n"),
      std::string::npos)
      << summed.out;
  Outcome metrics = run({"xolmetrics", "-r", "KHORUS_AGGR", "--per-process", "openmetrics"});
  ASSERT_EQ(metrics.code, 0) << metrics.err;
  const std::string labels =
      "xol_instance=\"" + instance_ +
      "\",lock=\"archives\",repository=\"KHORUS_AGGR\",process=\"xolkey\",pid=\"" +
      std::to_string(worker.pid()) + "\"";
  EXPECT_NE(metrics.out.find("xol_lock_hold_seconds_bucket{" + labels + ",le=\"+Inf\"} 2\n"),
            std::string::npos)
      << metrics.out;
  EXPECT_NE(metrics.out.find("xol_lock_hold_seconds_count{" + labels + "} 2\n"), std::string::npos);
  EXPECT_NE(metrics.out.find("le=\"0.000010\""), std::string::npos);
  EXPECT_EQ(metrics.out.substr(metrics.out.size() - 6), "# EOF\n");
  EXPECT_EQ(count_of(metrics.out, "# TYPE xol_lock_wait_seconds histogram"), 1);

  std::string file = data_file("lock.prom");
  // Only a regular file is replaced: a symlink, a FIFO or a folder there is
  // refused and left as it was.
  const std::string aimed = data_file("aimed.txt");
  xol::test::write_file(aimed, "keep");
  ASSERT_EQ(::symlink(aimed.c_str(), data_file("link.prom").c_str()), 0);
  ASSERT_EQ(::mkfifo(data_file("fifo.prom").c_str(), 0600), 0);
  for (const char* name : {"link.prom", "fifo.prom"}) {
    Outcome kept = run({"xolmetrics", "openmetrics", data_file(name)});
    EXPECT_EQ(kept.code, 1) << name;
    EXPECT_NE(kept.err.find("is not a regular file"), std::string::npos) << kept.err;
  }
  EXPECT_EQ(xol::test::read_file(aimed), "keep");
  EXPECT_TRUE(fs::is_symlink(data_file("link.prom")));
  EXPECT_EQ(run({"xolmetrics", "openmetrics", file}).code, 0);
  EXPECT_NE(xol::test::read_file(file).find("# EOF"), std::string::npos);
  // A folder gets a file named by the instance.
  EXPECT_EQ(run({"xolmetrics", "openmetrics", data_dir()}).code, 0);
  EXPECT_NE(xol::test::read_file(data_file("xolsys-" + instance_ + ".prom")).find("# EOF"),
            std::string::npos);

  Outcome watch = run({"xolmetrics", "watch", "1", "2"});
  EXPECT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(count_of(watch.out, "LOCK METRICS: collection on"), 2);

  EXPECT_EQ(worker.stop(SIGINT).code, 0);
  EXPECT_EQ(run({"xolmetrics", "clear"}).code, 0);
  EXPECT_EQ(run({"xolmetrics", "sweep"}).code, 0);
  EXPECT_EQ(run({"xolmetrics", "off"}).out, "collection off\n");
}

}  // namespace
}  // namespace xol::tools_test
