// xolserver run as a user runs it: its files and folders made (or refused,
// saying why), the service manager told, its objects and those of killed
// processes named and cleared, its options and table maps taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolsTest, ServerCreatesKeyFilesAndStopsCleanly) {
  const mode_t umask_before = ::umask(027);  // a umask that keeps the group from writing
  start_server();
  ::umask(umask_before);
  EXPECT_NE(server_.out().find("2 repositories"), std::string::npos) << server_.out();
  EXPECT_NE(server_.out().find("6 key files created"), std::string::npos) << server_.out();
  for (const char* folder : {"arc1", "arc2", "arc3", "KHORUS_AGGR/arc001", "KHORUS_AGGR/arc003"}) {
    // An empty tree: root reference -1, then the leaf at offset 5096.
    EXPECT_EQ(fs::file_size(arcs(std::string(folder) + "/keys.dat")), 2u * 5096) << folder;
    // Read-write for the historian group whatever the umask, never for others.
    struct stat st {};
    ASSERT_EQ(::stat(arcs(std::string(folder) + "/keys.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << folder;
  }
  Outcome check = run({"xolkey", "-a", "2", "-r", "KHORUS_AGGR", "verify"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_NE(check.out.find("ok: 0 records"), std::string::npos);

  Outcome stopped = server_.stop(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("xolserver: stopped"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_file("XOLPOINTSHARE.dat")));
  EXPECT_TRUE(objects_left(instance_).empty());

  // A restart keeps the key files and loads the saved point share.
  start_server();
  EXPECT_NE(server_.out().find("0 key files created"), std::string::npos) << server_.out();
  EXPECT_NE(server_.out().find("(loaded)"), std::string::npos) << server_.out();
}

// Symlinks planted in the data folder are replaced or refused, never written
// through: the files they aim at stay as they were, or are never made.
TEST_F(ToolsTest, PlantedSymlinksAreNotFollowed) {
  const std::string victim = data_file("victim.txt");
  xol::test::write_file(victim, "keep");
  const std::string nowhere = data_file("made-by-nobody");
  ASSERT_EQ(::symlink(nowhere.c_str(), data_file("tune.dat").c_str()), 0);
  fs::create_directories(arcs("arc1"));
  ASSERT_EQ(::symlink((nowhere + ".keys").c_str(), arcs("arc1/keys.dat").c_str()), 0);
  // A key file that cannot be made (a link there) stops the start.
  Outcome refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("cannot create the key file " + arcs("arc1/keys.dat")),
            std::string::npos)
      << refused.err;
  ASSERT_EQ(::unlink(arcs("arc1/keys.dat").c_str()), 0);
  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  start_server();
  ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim.c_str(), data_file("XOLPOINTSHARE.dat").c_str()), 0);
  Outcome stopped = server_.stop(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("is writable by other accounts"), std::string::npos) << stopped.err;
  EXPECT_EQ(xol::test::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_FALSE(fs::exists(nowhere + ".keys"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_file("XOLPOINTSHARE.dat"))));
}

// config.dat names the archive folders: missing ones are made again, and a
// folder that cannot be one stops the start with its path and the reason.
TEST_F(ToolsTest, ServerMakesMissingArchiveFoldersOrSaysWhyNot) {
  start_server();
  server_.stop(SIGTERM);
  fs::remove_all(arcs("arc2"));
  start_server();
  EXPECT_NE(server_.out().find("1 key file created"), std::string::npos) << server_.out();
  EXPECT_TRUE(fs::is_regular_file(arcs("arc2/keys.dat")));
  server_.stop(SIGTERM);
  fs::remove_all(arcs("arc2"));
  xol::test::write_file(arcs("arc2"), "a file where a folder belongs");
  Outcome refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot create the folder " + arcs("arc2")), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("ready"), std::string::npos);

  // A relative repository folder would land wherever the server was started.
  fs::remove_all(arcs(""));
  fs::remove(data_file("config.dat"));
  xol::test::ScopedEnv relative("TALX_REPOSITORY_PATH", "relative/arcs");
  refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("is not an absolute path"), std::string::npos) << refused.err;
}

// The service manager's protocol: READY=1 once everything exists,
// STOPPING=1 at the stop; SIGHUP stops nothing.
TEST_F(ToolsTest, ServerTellsTheServiceManagerAndOutlivesSighup) {
  const std::string socket_path = data_file("notify.sock");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto next_datagram = [&] {
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  {
    xol::test::ScopedEnv notify("NOTIFY_SOCKET", socket_path.c_str());
    start_server();
  }
  const std::string ready = next_datagram();
  EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("MAINPID=" + std::to_string(server_.pid())), std::string::npos) << ready;
  EXPECT_EQ(run({"xolconfig", "image"}).code, 0);  // everything exists by then

  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "2", "20"}).code, 0);  // still serving
  Outcome stopped = server_.stop(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("SIGHUP: nothing to reload"), std::string::npos) << stopped.err;
  EXPECT_EQ(next_datagram(), "STOPPING=1");
  ::close(fd);
}

TEST_F(ToolsTest, ServerStopsWhileAUtilityIsAttached) {
  start_server();
  Process worker;
  ASSERT_TRUE(worker.start({"xolkey", "-a", "1", "insert", "1", "5", "--stay"}));
  ASSERT_TRUE(worker.wait_for("staying attached"));
  Outcome stopped = server_.stop(SIGINT);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // The attached utility keeps what it holds; a new server cannot start over it.
  EXPECT_FALSE(objects_left(instance_).empty());
  EXPECT_EQ(run({"xolserver"}).code, 1);
  Outcome detached = worker.stop(SIGTERM);
  EXPECT_EQ(detached.code, 0) << detached.err;
  EXPECT_TRUE(objects_left(instance_).empty());
  start_server();  // and now it can
  EXPECT_EQ(run({"xolkey", "-a", "1", "last", "1"}).out, "found 1,5.000000,open,0,0,0,0\n");
}

// A server killed while a utility is attached: new utilities refuse its
// stale image, a new server and the clean-up name the process that still
// holds it, and once that one is killed too the clean-up clears everything.
TEST_F(ToolsTest, ObjectsOfKilledProcessesAreNamedAndCleared) {
  start_server();
  Process worker;
  ASSERT_TRUE(worker.start({"xolkey", "-a", "1", "insert", "1", "5", "--stay"}));
  ASSERT_TRUE(worker.wait_for("staying attached"));
  const std::string holder = "pid " + std::to_string(worker.pid()) + " (xolkey)";
  ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
  server_.stop(SIGKILL);  // reaps it

  Outcome stale = run({"xolkey", "-a", "1", "last", "1"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(
      stale.err.find("has ended; its configuration image is stale and still held by " + holder),
      std::string::npos)
      << stale.err;
  Outcome second = run({"xolserver"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("held by " + holder), std::string::npos) << second.err;
  Outcome busy = run({"xolserver", "--clean"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("still in use: held by " + holder), std::string::npos) << busy.err;
  EXPECT_FALSE(objects_left(instance_).empty());

  ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
  worker.stop(SIGKILL);
  EXPECT_FALSE(objects_left(instance_).empty());  // the dead leave their objects
  Outcome cleaned = run({"xolserver", "--clean"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.err;
  EXPECT_TRUE(objects_left(instance_).empty());
  start_server();
  EXPECT_EQ(run({"xolkey", "-a", "1", "last", "1"}).out, "found 1,5.000000,open,0,0,0,0\n");
  // A server that starts after a killed one clears its objects itself.
  ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
  server_.stop(SIGKILL);
  EXPECT_FALSE(objects_left(instance_).empty());
  start_server();
  Outcome restarted = server_.stop(SIGTERM);
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_NE(restarted.err.find("objects that ended processes of instance"), std::string::npos)
      << restarted.err;
}

// A link or a folder planted under the name of the instance's lock file or
// of an object: the server's create and a utility's open name the path and
// what is there, rather than "Unable to create shared memory (-2505)".
TEST_F(ToolsTest, PlantedLinksAndFoldersAreNamed) {
  const std::string target = data_file("elsewhere");
  xol::test::write_file(target, std::string(4096, '\0'));
  for (const std::string& name :
       {"/dev/shm/xol." + instance_, "/dev/shm/xol." + instance_ + ".XOLSharedMemory",
        "/dev/shm/xol." + instance_ + ".XOLPERF"}) {
    for (bool folder : {false, true}) {
      SCOPED_TRACE(name + (folder ? " (folder)" : " (link)"));
      ASSERT_EQ(folder ? ::mkdir(name.c_str(), 0700) : ::symlink(target.c_str(), name.c_str()), 0);
      const std::string what =
          name + (folder ? " is a folder" : " is a symbolic link to " + target);
      Outcome server = run({"xolserver"}, "", 20);
      EXPECT_EQ(server.code, 1) << server.out;
      EXPECT_NE(server.err.find(what), std::string::npos) << server.err;
      EXPECT_NE(server.err.find("not an object the library makes"), std::string::npos)
          << server.err;
      if (name.find("XOLPERF") == std::string::npos) {
        Outcome utility = run({"xolkey", "-a", "1", "last", "3"}, "", 20);
        EXPECT_EQ(utility.code, 1);
        EXPECT_NE(utility.err.find(what), std::string::npos) << utility.err;
      }
      EXPECT_EQ(std::filesystem::remove(name), true);
    }
  }
  EXPECT_EQ(xol::test::read_file(target), std::string(4096, '\0'));  // never written through
  start_server();  // and with the plants gone, all is well
}

// A data folder whose files' paths would pass 255 characters, and archive
// folders whose key files' would: the server refuses to start, naming the
// path and the reason, and writes nothing (no file of a cut name).
TEST_F(ToolsTest, TheServerRefusesPathsTooLongToHold) {
  const std::string top = data_file("long");
  struct Case {
    std::size_t length;
    bool data_folder;  // else the archive folders
    std::string file;  // the first path refused
  };
  for (const Case& c : {Case{240, true, "/XOLPOINTSHARE.dat"}, Case{246, true, "/config.dat"},
                        Case{300, true, "/config.dat"}, Case{245, false, "/arc1\\keys.dat"}}) {
    SCOPED_TRACE(std::to_string(c.length) + (c.data_folder ? " data folder" : " archives"));
    std::filesystem::remove_all(top);
    std::string folder = top;
    while (folder.size() < c.length)
      folder += "/" + std::string(std::min<std::size_t>(100, c.length - folder.size() - 1), 'n');
    std::filesystem::create_directories(folder);
    xol::test::ScopedEnv dat("TALX_REPOSITORY_DAT",
                             c.data_folder ? folder.c_str() : data_dir().c_str());
    xol::test::ScopedEnv path("TALX_REPOSITORY_PATH",
                              c.data_folder ? arcs("").c_str() : folder.c_str());
    std::filesystem::remove(data_file("config.dat"));
    Outcome refused = run({"xolserver"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.out.find("ready"), std::string::npos) << refused.out;
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    const std::string path_refused = folder + c.file;
    EXPECT_NE(refused.err.find(path_refused + ": File name too long (" +
                               std::to_string(path_refused.size()) + " characters, at most 255)"),
              std::string::npos)
        << refused.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(ToolsTest, ServerTakesOptionValuesInEveryForm) {
  start_server({"--processes=8", "-b100,1000,10000,100000", "--sweep", "2"});
  EXPECT_NE(server_.out().find("lock metrics for 8 processes"), std::string::npos) << server_.out();
  server_.stop(SIGTERM);
  start_server({"-p9"});
  EXPECT_NE(server_.out().find("lock metrics for 9 processes"), std::string::npos) << server_.out();
}

// Objects another account planted under the instance's names are refused,
// at once and with their owner named, never used or waited on.
TEST_F(ToolsTest, PlantedObjectsAreRefusedWithTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  struct Plant {
    std::string file;
    mode_t mode;
  };
  for (const Plant& plant : {Plant{"/dev/shm/xol." + instance_, 0666},
                             Plant{"/dev/shm/xol." + instance_ + ".XOLSharedMemory", 0666}}) {
    SCOPED_TRACE(plant.file);
    {
      std::ofstream planted(plant.file);
      planted << std::string(4096, '\0');
    }
    ASSERT_EQ(::chown(plant.file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(plant.file.c_str(), plant.mode), 0);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"xolserver"}, {"xolkey", "-a", "1", "last", "3"}}) {
      Outcome refused = run(argv, "", 20);
      EXPECT_EQ(refused.code, 1) << argv[0] << ": " << refused.err << refused.out;
      EXPECT_NE(refused.err.find(plant.file + " is owned by uid 65534"), std::string::npos)
          << refused.err;
    }
    ::unlink(plant.file.c_str());
  }
  start_server();  // and with the plants gone, all is well
}

TEST_F(ToolsTest, SecondServerRefusesNamingTheServingProcess) {
  start_server();
  Outcome second = run({"xolserver"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(count_lines(second.err), 1) << second.err;
  // Not the library's "... or is already held by this process".
  EXPECT_NE(second.err.find("xolserver: instance '" + instance_ +
                            "' is served already: its "
                            "configuration segment is held by pid " +
                            std::to_string(server_.pid()) + " (xolserver)"),
            std::string::npos)
      << second.err;
  // The first server still serves.
  EXPECT_EQ(run({"xolconfig", "image"}).code, 0);
}

TEST_F(ToolsTest, TableMapsFromAFile) {
  std::string maps = data_file("maps.txt");
  xol::test::write_file(maps, "# number length codes\n230 -1 51 0\n100 8 1,2,14,14\n\n105 4 15\n");
  start_server({"--maps", maps});
  Outcome image = run({"xolconfig", "image"});
  ASSERT_EQ(image.code, 0) << image.err;
  EXPECT_NE(image.out.find("TABLE MAPS: 3 (highest 230"), std::string::npos) << image.out;
  EXPECT_NE(image.out.find("map 100: record length 8, codes 1 2 14 14"), std::string::npos);
  EXPECT_NE(image.out.find("map 230: record length -1, codes 51 0"), std::string::npos);
  EXPECT_NE(image.out.find("REPOSITORY 1: KHORUS_AGGR"), std::string::npos);
  // 96 + 19 slots x 12 + 1080 bytes of map data; then a block of
  // 17104 + 288 x 3 + (88 + 256) x 10000 + 1000000 bytes.
  EXPECT_NE(image.out.find("REPOSITORY 0: KHORUS\n\n   block offset:    1404\n"), std::string::npos)
      << image.out;
  EXPECT_NE(image.out.find("block offset:    4459372\n"), std::string::npos);
  EXPECT_NE(image.out.find("key file 10192 bytes"), std::string::npos);
  ASSERT_EQ(server_.stop(SIGINT).code, 0);

  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"100 8 1\n100 4 2\n", "line 2: map 100 is defined twice"},
           {"99 8 1\n", "line 1: map number '99'"},
           {"100 8 70000\n", "line 1: element code '70000'"}}) {
    xol::test::write_file(maps, text);
    Outcome refused = run({"xolserver", "--maps", maps});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
  }
}

}  // namespace
}  // namespace xol::tools_test
