// The historian's tools run as a user runs them: the server started and
// stopped per test in the test's own instance and data folder, the utilities
// as separate processes, their exit codes and output checked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/test_support.h"
#include "tests/tools/tool_runner.h"
#include "tests/tools/tools_fixture.h"
#include "vyr.h"
#include "xolsys.h"

namespace xol::tools_test {
namespace {

namespace fs = std::filesystem;

// Two starts on one data folder: the first has to build everything, the second has to find it.
// Asking for "6 key files created" and then "0 key files created" shows that a restart reuses the
// files instead of emptying them.
TEST_F(ToolsTest, ServerCreatesKeyFilesAndStopsCleanly) {
  // The server inherits this umask when it is started. Under 027 a file created with mode 0660
  // comes out as 0640, so the 0660 expected below holds just if the server sets the mode apart
  // from the umask. The old value is put back after the start so that the test's own later files
  // are not affected.
  const mode_t umask_before = ::umask(027);  // a umask that keeps the group from writing
  start_server();
  ::umask(umask_before);
  EXPECT_NE(server_.out().find("2 repositories"), std::string::npos) << server_.out();
  // Two repositories with three file sets each give 2 x 3 = 6 key files.
  EXPECT_NE(server_.out().find("6 key files created"), std::string::npos) << server_.out();
  // Five of the six key files are looked at here. File set 2 of KHORUS_AGGR is not in the list;
  // the verify further down opens that one, and the count above covers it too.
  for (const char* folder : {"arc1", "arc2", "arc3", "KHORUS_AGGR/arc001", "KHORUS_AGGR/arc003"}) {
    // An empty tree: root reference -1, then the leaf at offset 5096.
    EXPECT_EQ(fs::file_size(arcs(std::string(folder) + "/keys.dat")), 2u * 5096) << folder;
    // Read-write for the historian group whatever the umask, never for others.
    struct stat st {};
    ASSERT_EQ(::stat(arcs(std::string(folder) + "/keys.dat").c_str(), &st), 0);
    // The mask 0777 drops the file-type bits that stat returns in the same field, leaving the
    // permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << folder;
  }
  Outcome check = run({"xolkey", "-a", "2", "-r", "KHORUS_AGGR", "verify"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_NE(check.out.find("ok: 0 records"), std::string::npos);

  // Nothing else is attached at this point, so the stop has to remove the shared objects as well
  // as save the point share. ServerStopsWhileAUtilityIsAttached covers the case where a utility
  // still holds them.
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
  // Two kinds of link target are used. The victim exists, so writing through a link would change
  // its text. The "nowhere" paths do not exist, so opening a link to them for creation would make
  // the file, which the checks at the end would see.
  const std::string victim = data_file("victim.txt");
  xol::test::write_file(victim, "keep");
  const std::string nowhere = data_file("made-by-nobody");
  ASSERT_EQ(::symlink(nowhere.c_str(), data_file("tune.dat").c_str()), 0);
  // No server has run in this data folder yet, so the archive folder has to be made by hand before
  // a link can be put in it.
  fs::create_directories(arcs("arc1"));
  ASSERT_EQ(::symlink((nowhere + ".keys").c_str(), arcs("arc1/keys.dat").c_str()), 0);
  // A key file that cannot be made (a link there) stops the start.
  Outcome refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("cannot create the key file " + arcs("arc1/keys.dat")),
            std::string::npos)
      << refused.err;
  // The key-file link has done its work and would stop the next start too. The tune.dat link stays
  // in place, so the start that now succeeds has to deal with it.
  ASSERT_EQ(::unlink(arcs("arc1/keys.dat").c_str()), 0);
  // The folder is open to everybody just while the server starts and is back at 0700 before the
  // stop. The warning looked for in the stopped server's error output therefore comes from the
  // start.
  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  start_server();
  ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);
  // This link is planted while the server runs, because the point share is saved at the stop. The
  // save has to put a regular file in the link's place and leave victim.txt with its text "keep".
  ASSERT_EQ(::symlink(victim.c_str(), data_file("XOLPOINTSHARE.dat").c_str()), 0);
  Outcome stopped = server_.stop(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("is writable by other accounts"), std::string::npos) << stopped.err;
  EXPECT_EQ(xol::test::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_FALSE(fs::exists(nowhere + ".keys"));
  // symlink_status looks at the name itself. Plain fs::is_regular_file on the path would follow a
  // link that was still there and pass because victim.txt is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_file("XOLPOINTSHARE.dat"))));
}

// config.dat names the archive folders: missing ones are made again, and a
// folder that cannot be one stops the start with its path and the reason.
TEST_F(ToolsTest, ServerMakesMissingArchiveFoldersOrSaysWhyNot) {
  // The first start writes the configuration and makes all the folders. With arc2 removed
  // afterwards, the next start has one key file to make, so its count must be 1 and not 6 or 0.
  start_server();
  server_.stop(SIGTERM);
  fs::remove_all(arcs("arc2"));
  start_server();
  EXPECT_NE(server_.out().find("1 key file created"), std::string::npos) << server_.out();
  EXPECT_TRUE(fs::is_regular_file(arcs("arc2/keys.dat")));
  server_.stop(SIGTERM);
  fs::remove_all(arcs("arc2"));
  // A regular file now has the folder's name, so making the folder must fail. The server has to
  // give up with one line before it reports that it is ready.
  xol::test::write_file(arcs("arc2"), "a file where a folder belongs");
  Outcome refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot create the folder " + arcs("arc2")), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("ready"), std::string::npos);

  // A relative repository folder would land wherever the server was started.
  fs::remove_all(arcs(""));
  // The saved configuration already names absolute archive folders. It has to go so that the next
  // start builds a default one and takes the repository path from the environment variable set
  // below.
  fs::remove(data_file("config.dat"));
  xol::test::ScopedEnv relative("TALX_REPOSITORY_PATH", "relative/arcs");
  refused = run({"xolserver"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("is not an absolute path"), std::string::npos) << refused.err;
}

// The service manager's protocol: READY=1 once everything exists,
// STOPPING=1 at the stop; SIGHUP stops nothing.
TEST_F(ToolsTest, ServerTellsTheServiceManagerAndOutlivesSighup) {
  // The socket must be bound before the server starts, since a datagram sent to a path with no
  // socket is lost. The path also has to fit in sun_path; the zeroed structure and the copy of one
  // byte less than its size keep it terminated.
  const std::string socket_path = data_file("notify.sock");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Without a receive timeout a server that sends nothing would hang the test. After ten seconds
  // recv fails, next_datagram returns an empty string and the comparison that follows reports it.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // A datagram socket keeps message boundaries, so each call gives one whole notification even
  // when several are waiting. The order of the calls below is thus the order in which the server
  // sent them.
  auto next_datagram = [&] {
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  {
    // The variable is set just for the start. The server keeps it in its own environment, while
    // the utilities run later do not inherit it and cannot add datagrams of their own to the
    // socket.
    xol::test::ScopedEnv notify("NOTIFY_SOCKET", socket_path.c_str());
    start_server();
  }
  const std::string ready = next_datagram();
  // rfind with position 0 can match at the very beginning or not at all, so comparing with 0 tests
  // for a prefix. The same form is used for the tools' message prefixes further down.
  EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("MAINPID=" + std::to_string(server_.pid())), std::string::npos) << ready;
  EXPECT_EQ(run({"xolconfig", "image"}).code, 0);  // everything exists by then

  // The default action of SIGHUP ends a process. The insert that follows works just while the
  // server lives, because a utility refuses the image of a server that has ended.
  ASSERT_EQ(::kill(server_.pid(), SIGHUP), 0);
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "2", "20"}).code, 0);  // still serving
  Outcome stopped = server_.stop(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("SIGHUP: nothing to reload"), std::string::npos) << stopped.err;
  // This has to be the next datagram after READY=1, so the check also shows that SIGHUP sent
  // nothing to the service manager.
  EXPECT_EQ(next_datagram(), "STOPPING=1");
  ::close(fd);
}

// The shared objects belong to whoever is still attached and not to the server alone. The test
// follows them through a server stop, a refused start, the utility's exit and a start that works.
TEST_F(ToolsTest, ServerStopsWhileAUtilityIsAttached) {
  start_server();
  Process worker;
  ASSERT_TRUE(worker.start({"xolkey", "-a", "1", "insert", "1", "5", "--stay"}));
  // The marker is printed once the insert is done and the utility stays. Stopping the server
  // before it appears could catch the utility before it had attached, and nothing would then be
  // left over to test.
  ASSERT_TRUE(worker.wait_for("staying attached"));
  Outcome stopped = server_.stop(SIGINT);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // The attached utility keeps what it holds; a new server cannot start over it.
  EXPECT_FALSE(objects_left(instance_).empty());
  EXPECT_EQ(run({"xolserver"}).code, 1);
  // The utility is the last one attached, so its orderly exit on SIGTERM has to remove what the
  // server had to leave behind.
  Outcome detached = worker.stop(SIGTERM);
  EXPECT_EQ(detached.code, 0) << detached.err;
  EXPECT_TRUE(objects_left(instance_).empty());
  start_server();  // and now it can
  // The record was inserted under the first server and is read under a new one with new shared
  // objects: it lives in the key file. A record inserted without an end time is printed as "open".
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
  // This text is built while the worker runs, because three programs must name the same holder in
  // their messages: a utility, a second server and the clean-up.
  const std::string holder = "pid " + std::to_string(worker.pid()) + " (xolkey)";
  ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
  server_.stop(SIGKILL);  // reaps it

  Outcome stale = run({"xolkey", "-a", "1", "last", "1"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.err.find("has ended; its configuration image is stale and still held by " + holder),
            std::string::npos)
      << stale.err;
  Outcome second = run({"xolserver"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("held by " + holder), std::string::npos) << second.err;
  // The clean-up must not take objects away from a live process. It fails with code 1 and leaves
  // them, as the check after it confirms.
  Outcome busy = run({"xolserver", "--clean"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("still in use: held by " + holder), std::string::npos) << busy.err;
  EXPECT_FALSE(objects_left(instance_).empty());

  ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
  worker.stop(SIGKILL);
  EXPECT_FALSE(objects_left(instance_).empty());  // the dead leave their objects
  // Both processes are dead by now and neither had a chance to tidy up. The same command that was
  // refused a moment ago must therefore succeed, the one difference being that nobody holds the
  // objects any longer.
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
  // Standard error is collected over the whole life of the server, so the line about cleared
  // objects, written at the start, is read from the outcome of the stop.
  Outcome restarted = server_.stop(SIGTERM);
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_NE(restarted.err.find("objects that ended processes of instance"), std::string::npos)
      << restarted.err;
}

// On the journal (JOURNAL_STREAM names standard error) each line carries its
// syslog level; anywhere else, plain text.
TEST_F(ToolsTest, DiagnosticsCarryTheirLevelOnTheJournal) {
  // The shell command needs the full path, since the shell and not the test's own runner starts
  // the tool.
  const std::string key = tool("xolkey");
  // The variable must hold the device and inode of standard error as "device:inode". stat -L
  // follows the /proc link to the real file, and a command substitution redirects standard output
  // but not standard error, so descriptor 2 is still the right one. exec then lets the tool
  // inherit it. No server runs, so both commands have an error to print.
  Outcome journal = run({"/bin/sh", "-c",
                         "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + key +
                             " -a 1 last 3"});
  EXPECT_EQ(journal.code, 1);
  // Level 3 is the syslog level for errors. The plain run after this must begin with the tool's
  // name and no such mark.
  EXPECT_EQ(journal.err.rfind("<3>xolkey: ", 0), 0u) << journal.err;
  Outcome plain = run({"xolkey", "-a", "1", "last", "3"});
  EXPECT_EQ(plain.err.rfind("xolkey: ", 0), 0u) << plain.err;
}

// A misspelled group setting is named, by the server and by a utility
// beside a running server alike, never taken for a missing server.
TEST_F(ToolsTest, AnUnknownHistorianGroupIsNamed) {
  const std::string named = "XOL_HISTORIAN_GROUP 'xol-no-such-group' names no group";
  {
    xol::test::ScopedEnv group("XOL_HISTORIAN_GROUP", "xol-no-such-group");
    Outcome refused = run({"xolserver"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  }
  start_server();
  xol::test::ScopedEnv group("XOL_HISTORIAN_GROUP", "xol-no-such-group");
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"xolconfig", "image"},
                                               {"xolkey", "-a", "1", "last", "3"},
                                               {"xolmetrics", "report"},
                                               {"xolpoints", "status"}}) {
    Outcome refused = run(argv);
    EXPECT_EQ(refused.code, 1) << argv[0];
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("is the history server running?"), std::string::npos) << refused.err;
  }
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
  // Three spellings are mixed in one command: a long option with "=", a short one with its value
  // attached and a long one with the value as the next word. The second start adds a short option
  // with a number, and the process count in the output shows that the value was read.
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
  // The instance has objects under more than one name, so each is planted alone and removed before
  // the next. Mode 0666 lets every account read and write them, which means that the refusal has
  // to rest on the owner and not on a permission error.
  for (const Plant& plant : {Plant{"/dev/shm/xol." + instance_, 0666},
                             Plant{"/dev/shm/xol." + instance_ + ".XOLSharedMemory", 0666}}) {
    SCOPED_TRACE(plant.file);
    {
      // The inner block closes the stream, so all 4096 bytes are in the file before its owner and
      // mode change.
      std::ofstream planted(plant.file);
      planted << std::string(4096, '\0');
    }
    ASSERT_EQ(::chown(plant.file.c_str(), 65534, 65534), 0);
    // The stream created the file through the umask, for example as 0644 under 022, so the mode is
    // set explicitly afterwards.
    ASSERT_EQ(::chmod(plant.file.c_str(), plant.mode), 0);
    // A server would create these objects and a utility would open them. Both ways in have to
    // check the owner.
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

TEST_F(ToolsTest, SecondServerRefusesWithTheLibrarysMessage) {
  start_server();
  // The first server is alive, so its objects must stay. Compare
  // ObjectsOfKilledProcessesAreNamedAndCleared, where a new server clears the objects of one that
  // was killed.
  Outcome second = run({"xolserver"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(count_lines(second.err), 1) << second.err;
  EXPECT_NE(second.err.find("Shared memory already exists"), std::string::npos) << second.err;
  // The first server still serves.
  EXPECT_EQ(run({"xolconfig", "image"}).code, 0);
}

TEST_F(ToolsTest, AnInstanceNameOutsideTheAlphabetIsRefused) {
  // The dot is what this name has wrong. Object names such as xol.INSTANCE.XOLSharedMemory use a
  // dot to set the instance apart from the rest.
  xol::test::ScopedEnv odd("XOL_INSTANCE", "hist.14");
  for (const char* tool : {"xolserver", "xolconfig", "xolkey"}) {
    // The words after the program's name are a xolkey command, yet all three programs get them.
    // Each must answer with the message about the instance, so the name is checked before anything
    // is said about the arguments.
    Outcome result = run({tool, "-a", "1", "last", "3"});
    EXPECT_EQ(result.code, 1) << tool;
    EXPECT_NE(result.err.find("XOL_INSTANCE 'hist.14' is not an instance name"), std::string::npos)
        << result.err;
  }
}

TEST_F(ToolsTest, UtilitiesWithoutServerSayItAndFail) {
  // The list mixes commands that read, change settings and check files. None may fall back on
  // working without the image, and standard output must stay empty so that a script cannot take
  // the failure for a result.
  const std::vector<std::vector<std::string>> commands = {
      {"xolconfig", "image"},   {"xolkey", "-a", "1", "search", "1", "5"},
      {"xolmetrics", "report"}, {"xolmetrics", "on"},
      {"xolpoints", "status"},  {"xolkey", "-a", "1", "verify"}};
  for (const auto& command : commands) {
    Outcome result = run(command);
    EXPECT_EQ(result.code, 1) << command[0] << " " << command.back();
    EXPECT_NE(result.err.find("is the history server running?"), std::string::npos)
        << command[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << command[0];
  }
}

TEST_F(ToolsTest, BadArgumentsGiveOneLineAndTheDocumentedCode) {
  // A server is needed because several messages depend on its image: how many file sets a
  // repository has, which repositories exist and whether a record is there to delete.
  start_server();
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string message;
  };
  // Code 2 stands for a repository that does not exist, and the other failures here give 1. File
  // set 0 is refused as a number, while 4 is a valid number that this repository does not have.
  // The start time 1.2345678 has seven decimals, one more than the six that times are printed
  // with.
  const std::vector<Case> cases = {
      {{"xolkey", "-r", "khorus", "-a", "1", "last", "5"}, 2, "repository 'khorus' does not exist on instance"},
      {{"xolkey", "-a", "0", "last", "5"}, 1, "-a: '0' is not a file-set number"},
      {{"xolkey", "-a", "4", "last", "5"}, 1, "file set 4 does not exist: repository KHORUS has 3"},
      {{"xolkey", "-a", "1", "insert", "x", "5"}, 1, "point id 'x' is not a 32-bit number"},
      {{"xolkey", "-a", "1", "insert", "5", "1.2345678"}, 1, "start '1.2345678'"},
      {{"xolkey", "-a", "1", "search", "5"}, 1, "usage: search ID TIME"},
      {{"xolkey", "-a", "1", "frobnicate"}, 1, "unknown command 'frobnicate'"},
      {{"xolkey", "-a", "1", "delete", "5", "100"}, 1, "delete of 5 100.000000 failed: no record with that key"},
      {{"xolmetrics", "buckets", "10,5,20,30"}, 1, "buckets"},
      {{"xolmetrics", "watch", "0"}, 1, "usage: watch"},
      {{"xolpoints", "add", "0", "x"}, 1, "number 'x'"},
      {{"xolserver", "--processes", "0"}, 1, "--processes: '0'"},
      {{"xolconfig", "image", "-r", "NOPE"}, 2, "repository 'NOPE' does not exist"},
      {{"xolkey", "dump"}, 1, "option -a FILESET is required; see xolkey --help"},
      {{"xolkey", "insert", "1", "5"}, 1, "option -a FILESET is required"},
      {{"xolpoints", "-r", "KHORUS"}, 1, "option -r does not apply to xolpoints"},
      {{"xolkey", "-z", "-a", "1", "dump"}, 1, "unknown option '-z'"},
      {{"xolkey", "-a", "x", "dump"}, 1, "-a: 'x' is not a file-set number"},
      {{"xolkey", "-a", "1", "-d", "3", "last", "5"}, 1, "see xolkey --help"},
      {{"xolserver", "--frobnicate"}, 1, "unknown argument '--frobnicate'"},
  };
  for (const Case& c : cases) {
    Outcome result = run(c.argv);
    EXPECT_EQ(result.code, c.code) << c.argv.back() << ": " << result.err;
    // One line, "tool: reason".
    EXPECT_EQ(count_lines(result.err), 1) << result.err;
    // The message has to begin with the tool's own name, taken from the case's first word, so that
    // a line in a shared log can be traced to its program.
    EXPECT_EQ(result.err.rfind(c.argv[0] + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << c.argv.back() << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.argv.back();
  }
  // --help answers without a server.
  for (const char* name :
       {"xolserver", "xolconfig", "xolkey", "xolmetrics", "xolpoints", "xolkeycheck"}) {
    Outcome help = run({name, "--help"});
    EXPECT_EQ(help.code, 0) << name;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << name << ": " << help.out;
  }
}

TEST_F(ToolsTest, KeyToolChangesAndFindsRecords) {
  start_server();
  // Each command goes to file set 2 of KHORUS, so the steps below build on one another: later
  // expectations depend on the records inserted, changed and deleted before.
  auto key = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"xolkey", "-r", "KHORUS", "-a", "2"});
    return run(words);
  };
  EXPECT_EQ(key({"insert", "7", "100", "200", "1", "2", "3", "4"}).out,
            "inserted 7,100.000000,200.000000,1,2,3,4\n");
  // With no end time the record stays open and covers everything from 300.5 on. That is why the
  // probe at 400 finds it.
  EXPECT_EQ(key({"insert", "7", "300.5"}).code, 0);
  struct Probe {
    std::vector<std::string> words;
    std::string out;
  };
  // With records 100 to 200 and 300.5 to open, 150 lies inside the first, 50 comes before it, and
  // 250 falls in the gap and is answered with the record that ended before it. A miss is an answer
  // and not an error: each probe must exit with 0, even for an unknown point.
  const std::vector<Probe> probes = {
      {{"search", "7", "150"}, "found 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "50"}, "before 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "250"}, "after 7,100.000000,200.000000,1,2,3,4\n"},
      {{"search", "7", "400"}, "found 7,300.500000,open,0,0,0,0\n"},
      {{"search", "8", "400"}, "no-record 8\n"},
      {{"last", "7"}, "found 7,300.500000,open,0,0,0,0\n"},
  };
  for (const Probe& probe : probes) {
    Outcome result = key(probe.words);
    EXPECT_EQ(result.code, 0) << result.err;
    // The index in the label keeps within the words: a search has three, and 2 % 3 = 2 shows its
    // time, while "last" has two, and 2 % 2 = 0 shows the command again.
    EXPECT_EQ(result.out, probe.out)
        << probe.words[0] << " " << probe.words[2 % probe.words.size()];
  }
  // A dash makes the tool read point ids from standard input, one to a line. The empty line gives
  // no answer, and the repeated 7 is answered again, so four input lines give three lines of
  // output in input order.
  Outcome many = run({"xolkey", "-r", "KHORUS", "-a", "2", "search", "-", "150"}, "7\n8\n\n7\n");
  EXPECT_EQ(many.code, 0) << many.err;
  EXPECT_EQ(many.out,
            "found 7,100.000000,200.000000,1,2,3,4\nno-record 8\n"
            "found 7,100.000000,200.000000,1,2,3,4\n");
  EXPECT_EQ(run({"xolkey", "-a", "2", "search", "-", "150"}, "7 8\n").code, 1);
  // The length is given because a string built from the literal alone would end at the NUL. The
  // first line has 13 bytes and the second 14, the NUL included, which makes 27.
  Outcome nul = run({"xolkey", "-a", "2", "batch"}, std::string("search 7 150\nsearch 7\0 150\n", 27));
  EXPECT_EQ(nul.code, 1);
  EXPECT_NE(nul.err.find("line 2: a NUL byte"), std::string::npos) << nul.err;
  // The update closes the open record at 350 and sets the last two of its four values, leaving the
  // first two at 0. A search at 400, which found the record before, now says "after".
  EXPECT_EQ(key({"update", "7", "300.5", "350", "8", "9"}).out, "updated 7 300.500000\n");
  EXPECT_EQ(key({"search", "7", "400"}).out, "after 7,300.500000,350.000000,0,0,8,9\n");
  EXPECT_EQ(key({"delete", "7", "100"}).out, "deleted 7 100.000000\n");
  EXPECT_EQ(key({"dump"}).out, "7,300.500000,350.000000,0,0,8,9\n");
  // The other file sets were not touched.
  EXPECT_EQ(run({"xolkey", "-a", "1", "dump"}).out, "");
  Outcome verify = key({"verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find("ok: 1 records"), std::string::npos) << verify.out;
}

// A utility in another PID or IPC namespace than the server is refused: the
// liveness checks would take the server for ended and the utility for dead.
TEST_F(ToolsTest, UtilityInAnotherNamespaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "new namespaces need root";
  start_server();
  for (const char* kind : {"--pid", "--ipc"}) {
    // A new PID namespace applies to the children of the process that asks for it, so --fork is
    // needed for the tool to run inside. The third character of the option, 'p' or 'i', then picks
    // the name expected in the message.
    Outcome refused = run({"/usr/bin/unshare", kind, "--fork", tool("xolkey"), "-a", "1", "last", "1"});
    EXPECT_EQ(refused.code, 1) << kind;
    EXPECT_EQ(count_lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find(std::string("runs in another ") + (kind[2] == 'p' ? "PID" : "IPC") +
                               " namespace than the history server"),
              std::string::npos)
        << refused.err;
  }
  // The same command from the server's own namespaces succeeds, so the refusals above were due to
  // the namespace. The key file is empty, and finding no record still exits with 0.
  EXPECT_EQ(run({"xolkey", "-a", "1", "last", "1"}).code, 0);
}

TEST_F(ToolsTest, BulkLoadReportsEachRefusedLine) {
  start_server();
  // The first dumped line shows what the helper makes: ids from 100 on, with start times from
  // 1000. The hand-written lines below use point 5, which keeps them clear of these records.
  Outcome loaded = run({"xolkey", "-a", "1", "load"}, csv_records(100, 3000));
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "inserted 3000 records\n");
  EXPECT_EQ(loaded.err, "");  // no progress bar without a terminal
  Outcome dump = run({"xolkey", "-a", "1", "dump"});
  EXPECT_EQ(count_lines(dump.out), 3000);
  EXPECT_EQ(dump.out.substr(0, dump.out.find('\n')), "100,1000.000000,1009.000000,1,2,3,0");
  // dump reads back (into another file set: here every key exists)
  EXPECT_EQ(run({"xolkey", "-a", "2", "load"}, dump.out).code, 0);

  // Each refused line is named; the good lines around it are inserted.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"5,10,20\n6,abc,20\n", "line 2: start time 'abc'"},
      {"5,11\n", "line 1: expected 3 or 7 fields"},
      {"5,12,20,1,2,3\n", "found 6"},
      {"5,13,20\n99999999999,1,2\n", "line 2: point id '99999999999'"},
      {std::string("5,14,20\n7\0 9,100,200\n", 21), "line 2: a NUL byte"},
      {"5,15,20\n5,10,30\n", "line 2: insert refused: a record with key 5 10.000000 exists"},
  };
  // The inputs build on each other, since a refused line does not undo the good ones. The last
  // case collides with 5,10, which the first case inserted. A collision needs the same id and
  // start: 5,13 to 20 lies inside 5,10 to 20 and is accepted.
  for (const auto& [input, message] : bad) {
    Outcome result = run({"xolkey", "-a", "1", "load"}, input);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(count_lines(result.err), 2) << result.err;  // the line, then the summary
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  // Four of the six inputs contain one good line each, the second and third contain none, so 3000
  // + 4 records remain.
  EXPECT_EQ(count_lines(run({"xolkey", "-a", "1", "dump"}).out), 3004);  // 5,10 5,13 5,14 5,15
  EXPECT_EQ(run({"xolkey", "-a", "1", "verify"}).code, 0);
}

TEST_F(ToolsTest, DamagedKeyFileIsReportedInOneLine) {
  start_server();
  // One record is enough to give the leaf something to hold. The tree is still a root reference
  // and a single leaf, so the byte offsets used below are known.
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "3", "10"}).code, 0);
  std::string path = arcs("arc1/keys.dat");
  std::string bytes = xol::test::read_file(path);
  // The leaf's key count beyond a node's capacity.
  int32_t count = 500;
  // The leaf starts at 5096 and its key count is the 32-bit number four bytes in. The file keeps
  // its length, so the damage can be found by checking the contents but not the size.
  bytes.replace(5096 + 4, 4, reinterpret_cast<const char*>(&count), 4);
  xol::test::write_file(path, bytes);
  for (const char* command : {"verify", "dump"}) {
    Outcome result = run({"xolkey", "-a", "1", command});
    EXPECT_EQ(result.code, 1) << command;
    EXPECT_EQ(count_lines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("keys.dat is damaged: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << command;
  }
  // Root reference past the end of the file: the searches fail cleanly.
  int32_t root = 1 << 30;
  // The root reference is the first 32-bit number of the file. Its new value, 1073741824, lies far
  // beyond the 10192 bytes there are, so a search must stop before it reaches the leaf.
  bytes.replace(0, 4, reinterpret_cast<const char*>(&root), 4);
  xol::test::write_file(path, bytes);
  Outcome search = run({"xolkey", "-a", "1", "search", "3", "10"});
  EXPECT_EQ(search.code, 1);
  EXPECT_EQ(search.err,
            "xolkey: search failed: the key file is damaged or cut short (its checker names the "
            "fault)\n");
  // The archives lock was released on the way out.
  EXPECT_EQ(run({"xolkey", "-a", "2", "insert", "3", "10"}, "", 10).code, 0);
}

// A writer killed while it writes a change out leaves it in the journal
// beside the key file: searches see it whole, and verify completes it.
TEST_F(ToolsTest, AChangeCutShortIsCompletedAndReported) {
  start_server();
  ASSERT_EQ(run({"xolkey", "-a", "1", "load"}, csv_records(100, 400)).code, 0);
  const std::string path = arcs("arc1/keys.dat");
  // Inserts that returned before the writer died.
  auto* done = static_cast<int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // The counter is in a shared mapping, so the parent can read what the child counted even though
  // the child is killed. An ordinary variable would be copied at the fork and stay 0 here.
  ASSERT_NE(done, MAP_FAILED);
  *done = 0;
  // The hook is set inside the child, so the parent's own writes are not affected by it.
  int pid = xol::test::start_child([&] {
    int fd = vyr_openf(path.c_str(), VYR_O_RDWR, 0);
    // Dies inside its first write that crosses a page boundary, as SIGKILL
    // tears such a write: the leaf on disk is half new, half old.
    static bool torn = false;
    // The return value is how many bytes of the write go through. For 5096 bytes at offset 5096,
    // room is 4096 - 1000 = 3096: the first 3096 bytes are let through and torn is set. The next
    // call, for whatever is written after that, kills the process. A write that fits in its page
    // passes whole.
    xol::platform::set_write_fault_hook([](int, std::size_t count, std::int64_t offset) -> long {
      if (torn) ::raise(SIGKILL);
      const std::int64_t room = 4096 - offset % 4096;
      if (static_cast<std::int64_t>(count) <= room) return static_cast<long>(count);
      torn = true;
      return static_cast<long>(room);
    });
    // The counter goes up after an insert has returned, so the one that dies is not counted.
    // Should all 200 go through, the child returns 0 and the wait below fails the test.
    for (int i = 0; i < 200; ++i) {
      KeyRecord r{};
      r.id = 100;
      r.start = {5000 + i, 0};
      r.end = {-1, -1};
      if (xol_btree_insert(fd, &r) != 0) return 2;
      ++*done;
    }
    return 0;
  });
  // A child ended by a signal is reported as 128 plus the signal's number, as shells do. An exit
  // with 2, from a refused insert, would show up here as well.
  ASSERT_EQ(xol::test::wait_child(pid), 128 + SIGKILL);
  // The extra 1 is the insert that was cut short: it was committed, so it counts. If the very
  // first insert dies, *done is 0 and 401 records are expected. The number has to be read before
  // the mapping is removed.
  const std::string records = "ok: " + std::to_string(400 + *done + 1) + " records";
  ::munmap(done, sizeof(int));
  // The search runs before verify on purpose. It must show the change while the file is still
  // torn, and it must leave the completing to verify, which otherwise would have nothing to
  // report. The second verify then finds the file whole and says nothing of it.
  Outcome found = run({"xolkey", "-a", "1", "search", "100", "5000"});
  EXPECT_EQ(found.out, "found 100,5000.000000,open,0,0,0,0\n") << found.err;
  Outcome verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find(records), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("an unfinished change completed"), std::string::npos) << verify.out;
  verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.out.find("unfinished"), std::string::npos) << verify.out;
}

TEST_F(ToolsTest, ConcurrentLoadsAndSearchesKeepTheTreeSound) {
  start_server();
  // The processes are held through pointers so that a growing vector moves the pointers and leaves
  // the running Process objects where they are.
  std::vector<std::unique_ptr<Process>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::make_unique<Process>());
    // All four loads write to the same key file and so compete for its tree and its lock. Each
    // starts at an id of its own, and the total of 4 x 2000 = 8000 at the end shows that no insert
    // was lost or refused.
    ASSERT_TRUE(workers.back()->start({"xolkey", "-a", "3", "load"}, csv_records(1000 * w, 2000)));
    std::string batch;
    for (int i = 0; i < 200; ++i)
      batch += "search " + std::to_string(1000 * w + i % 50) + " 1500\n";
    // The searches run beside the load of the same ids and may come before it, so their answers
    // are not compared. They have to finish with code 0, which a half-made change in view could
    // prevent.
    workers.push_back(std::make_unique<Process>());
    ASSERT_TRUE(workers.back()->start({"xolkey", "-a", "3", "batch"}, batch));
  }
  for (auto& worker : workers) {
    ASSERT_TRUE(worker->wait_for("\n", 60));
    Outcome done = worker->stop(0, 60);  // signal 0: only wait
    EXPECT_EQ(done.code, 0) << done.err;
  }
  EXPECT_EQ(count_lines(run({"xolkey", "-a", "3", "dump"}).out), 8000);
  Outcome verify = run({"xolkey", "-a", "3", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
}

TEST_F(ToolsTest, InterruptedLoadStopsCleanly) {
  start_server();
  // A file that holds a record: the load inserts as it reads (the bulk way
  // is interrupted in bulk_load_test).
  ASSERT_EQ(run({"xolkey", "-a", "1", "insert", "999999", "1"}).code, 0);
  Process load;
  ASSERT_TRUE(load.start({"xolkey", "-a", "1", "load"}, csv_records(0, 200000)));
  ::usleep(300000);
  Outcome stopped = load.stop(SIGINT);
  EXPECT_EQ(stopped.code, 1) << stopped.out;
  EXPECT_NE(stopped.err.find("interrupted"), std::string::npos) << stopped.err;
  Outcome verify = run({"xolkey", "-a", "1", "verify"});
  EXPECT_EQ(verify.code, 0) << verify.err;
  // The archives lock was released: another change goes through at once.
  EXPECT_EQ(run({"xolkey", "-a", "1", "insert", "1", "1"}, "", 10).code, 0);
}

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
  EXPECT_EQ(waiting.out.rfind("LOCK METRICS: LockMetrics data is OFF. (-5048); collection is off", 0),
            0u)
      << waiting.out;
  Outcome quiet = run({"xolmetrics", "openmetrics"});
  EXPECT_EQ(quiet.out.rfind(
                "# TYPE xol_lock_collection_enabled gauge\n"
                "# HELP xol_lock_collection_enabled 1 while the historian collects lock metrics.\n"
                "xol_lock_collection_enabled{xol_instance=\"" + instance_ + "\"} 0\n",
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
  EXPECT_NE(summed.out.find("xol_lock_hold_seconds_count{xol_instance=\"" + instance_ +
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
  EXPECT_NE(metrics.out.find("xol_lock_hold_seconds_count{" + labels + "} 2\n"),
            std::string::npos);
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
    Outcome refused = run({"xolmetrics", "openmetrics", data_file(name)});
    EXPECT_EQ(refused.code, 1) << name;
    EXPECT_NE(refused.err.find("is not a regular file"), std::string::npos) << refused.err;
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

// --json gives scripts the figures the texts show.
TEST_F(ToolsTest, JsonForScripts) {
  start_server({"--sets", "2", "--entries", "8"});
  // The parser throws on anything that is not valid JSON, so a stray message in the output fails
  // the test here.
  const auto image = nlohmann::json::parse(run({"xolconfig", "image", "--json"}).out);
  EXPECT_EQ(image["instance"], instance_);
  ASSERT_EQ(image["repository_list"].size(), 2u);
  EXPECT_EQ(image["repository_list"][1]["name"], "KHORUS_AGGR");
  EXPECT_EQ(image["repository_list"][0]["file_sets"][0]["key_file_bytes"], 2 * 5096);
  const auto points = nlohmann::json::parse(run({"xolpoints", "status", "--json"}).out);
  EXPECT_EQ(points["entries"], 8);
  // No point has been added yet, so all 8 entries are free.
  EXPECT_EQ(points["free_entries"], 8);
  EXPECT_EQ(points["working_list_lengths"].size(), 2u);
  ASSERT_EQ(run({"xolmetrics", "on"}).code, 0);
  Process worker;
  // Here --stay stands before the command and in the other tests after it; both places have to
  // work.
  ASSERT_TRUE(worker.start({"xolkey", "-a", "1", "--stay", "insert", "4", "10"}));
  ASSERT_TRUE(worker.wait_for("staying attached"));
  const auto metrics = nlohmann::json::parse(run({"xolmetrics", "report", "--json"}).out);
  EXPECT_EQ(metrics["collection"], "on");
  EXPECT_EQ(metrics["buckets"].size(), 4u);
  // The flag guards against an empty pass: with no archives lock in the list, the checks inside
  // the loop would not run at all. They run for every archives entry, so one for an unused
  // repository, with 0 holds, would fail them.
  bool archives = false;
  for (const auto& lock : metrics["locks"]) {
    if (lock["lock"] != "archives") continue;
    archives = true;
    EXPECT_EQ(lock["holds"], 1);
    EXPECT_EQ(lock["processes"][0]["process"], "xolkey");
  }
  EXPECT_TRUE(archives) << metrics.dump();
  worker.stop(SIGINT);
}

TEST_F(ToolsTest, PointShareSurvivesARestart) {
  start_server({"--sets", "2", "--entries", "8"});
  EXPECT_EQ(run({"xolpoints", "add", "1", "3", "1", "2", "3", "4", "5", "6", "7"}).out,
            "added entry 0\n");
  EXPECT_EQ(run({"xolpoints", "add", "1", "3"}).out, "added entry 1\n");
  EXPECT_EQ(run({"xolpoints", "remove", "1", "0"}).code, 0);
  // The entry went back to the free ones a moment ago. Removing it again has to be refused, or it
  // could be put on the free list twice.
  Outcome free_entry = run({"xolpoints", "remove", "1", "0"});
  EXPECT_EQ(free_entry.code, 1);
  EXPECT_NE(free_entry.err.find("entry 0 of set 1 is on no working list (it is free)"),
            std::string::npos)
      << free_entry.err;
  Outcome status = run({"xolpoints", "status"});
  // Of 8 entries two were added and one was removed: 8 - 2 + 1 = 7. The one in use is entry 1, of
  // type 3, which is why just that list of set 1 shows a 1.
  EXPECT_NE(status.out.find("free entries:  7"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("set 1 lists:   type 1 0, type 2 0, type 3 1"), std::string::npos)
      << status.out;
  EXPECT_EQ(run({"xolpoints", "check"}).code, 0);
  ASSERT_EQ(server_.stop(SIGINT).code, 0);

  // Other counts than the saved file's are refused; the file's own are taken.
  Outcome mismatch = run({"xolserver", "--entries", "9"});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.err.find("holds 2 sets and 8 entries"), std::string::npos) << mismatch.err;
  start_server();
  status = run({"xolpoints", "status"});
  EXPECT_NE(status.out.find("free entries:  7"), std::string::npos) << status.out;
  EXPECT_EQ(run({"xolpoints", "save"}).out, "point share saved\n");
  EXPECT_EQ(run({"xolpoints", "load"}).out, "point share loaded\n");
}

TEST_F(ToolsTest, TableMapsFromAFile) {
  std::string maps = data_file("maps.txt");
  // The text exercises the reader: a comment line, an empty line, codes set apart by spaces or by
  // commas, and numbers out of order, with 230 first. Three maps have to come out of it.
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
  // The first block starts at 96 + 228 + 1080 = 1404. It takes 17104 + 864 + 3440000 + 1000000 =
  // 4457968 bytes, so the second one starts at 4459372. A change in the size of any of these parts
  // moves this number.
  EXPECT_NE(image.out.find("block offset:    4459372\n"), std::string::npos);
  EXPECT_NE(image.out.find("key file 10192 bytes"), std::string::npos);
  // The server has to be gone before the bad files are tried, or the starts below would be refused
  // because of its shared memory and not because of the maps.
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

TEST_F(ToolsTest, ConfigurationFromFiles) {
  // Without a command xolconfig prints the configuration itself and needs no server, unlike
  // "xolconfig image", which reads the running server's image.
  Outcome printed = run({"xolconfig"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_NE(printed.out.find("   number_reps:   2\n"), std::string::npos);
  EXPECT_NE(printed.out.find("   Name:            KHORUS_AGGR\n"), std::string::npos);
  // Printing writes nothing: the server makes the default configuration.
  EXPECT_FALSE(fs::exists(data_file("config.dat")));
  EXPECT_FALSE(fs::exists(arcs("KHORUS_AGGR")));
}

}  // namespace
}  // namespace xol::tools_test
