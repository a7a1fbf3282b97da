// The programs started as the network software starts them on Windows:
// through the command interpreter (the C runtime's system(), which is
// cmd.exe /c), from the BBS's main directory, with a command line written
// the DOS way: backslashes, nothing quoted. Built for Windows only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "harness.h"
#include "systems.h"

namespace {

namespace fs = std::filesystem;

// `dir` as the current directory while a command runs, and back.
class InDir {
  public:
    explicit InDir(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir()
    {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

  private:
    fs::path old_;
};

// Runs `line` through the command interpreter in `dir`, as system() does;
// what system() answers: the exit status of the command.
int command(const std::string &dir, const std::string &line)
{
    InDir in(dir);
    std::fflush(nullptr);
    return std::system(line.c_str());
}

// The programs' paths must do unquoted on a command line.
std::string exe(const std::string &path)
{
    EXPECT_EQ(path.find(' '), std::string::npos) << path << " would need quotes";
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    return path;
}

const std::string PACKETS = th::packet("LEAGUE.DAT", th::pattern_bytes(70000, 3)) +
                            th::packet("SCORES.TXT", "one\r\ntwo\r\n\x1a");

// A network directory of B as the command line names it: relative to the
// main directory or absolute, written with backslashes.
struct NetDir {
    const char *what;
    bool absolute;
    std::string rel; // under B's main directory, with backslashes
};

const NetDir NET_DIRS[] = {
    {"relative", false, "net1"},
    {"relative, two deep", false, "wwiv\\net2"},
    {"absolute", true, "net1"},
};

std::string net_dir(const rt::SystemB &b, const NetDir &n)
{
    return n.absolute ? th::host_seps(b.dir.path()) + "\\" + n.rel : n.rel;
}

TEST(WindowsStart, ReceiverThroughTheCommandInterpreterDeliversAndConsumesThePacketFile)
{
    for (const NetDir &n : NET_DIRS) {
        SCOPED_TRACE(n.what);
        rt::SystemB b;
        const std::string pkt = net_dir(b, n) + "\\temp59.net";
        th::write_file(b.dir / (th::host_seps(n.rel) + "/temp59.net"), PACKETS);

        int status = command(b.dir.path(), exe(th::morvrcv_exe()) + " " + pkt + " .0");

        EXPECT_EQ(status, 0) << th::read_file(b.dir / "morvrcv.log");
        EXPECT_TRUE(rt::same_files(b.inbound(), {{"LEAGUE.DAT", th::pattern_bytes(70000, 3)},
                                                 {"SCORES.TXT", "one\r\ntwo\r\n\x1a"}}));
        EXPECT_FALSE(th::exists(b.dir / (n.rel + "/temp59.net"))) << "the packet file is consumed";
        EXPECT_NE(th::read_file(b.dir / "morvrcv.log")
                      .find("Processing LeagueNet packet " + pkt + "\r\n"),
                  std::string::npos)
            << th::read_file(b.dir / "morvrcv.log");
    }
}

// The status reaches the caller both ways it can look: the command's exit
// status, and ERRORLEVEL in a batch file that runs it.
TEST(WindowsStart, ReceiverStatusIsTheCommandsStatusAndErrorlevel)
{
    struct Case {
        const char *what;
        bool packet_there;
        const char *net; // the network argument
        int status;
    };
    const Case cases[] = {
        {"delivered", true, ".1", 0},
        {"no packet file", false, ".0", 253},
        {"no network number", true, "", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rt::SystemB b;
        if (c.packet_there)
            th::write_file(b.dir / "net1/temp59.net", PACKETS);
        const std::string line =
            exe(th::morvrcv_exe()) + " net1\\temp59.net" + (*c.net ? " " : "") + c.net;
        EXPECT_EQ(command(b.dir.path(), line), c.status);
        if (c.packet_there)
            th::write_file(b.dir / "net1/temp59.net", PACKETS);
        th::write_file(b.dir / "recv.bat",
                       "@echo off\r\n" + line + "\r\n>status.txt echo %ERRORLEVEL%\r\n");
        // A batch file ends with the ERRORLEVEL of its last command.
        EXPECT_EQ(command(b.dir.path(), "recv.bat"), c.status);
        EXPECT_EQ(th::read_file(b.dir / "status.txt"), std::to_string(c.status) + "\r\n");
    }
}

// A file queued on A goes out through the command interpreter, and the
// bytes morvsnd appended to A's p59.net, handed to B as temp59.net, arrive
// through it on B.
TEST(WindowsStart, SenderPacketHandedToTheReceiverArrivesByteForByte)
{
    for (const NetDir &n : NET_DIRS) {
        SCOPED_TRACE(n.what);
        rt::SystemA a;
        const std::string earlier = th::packet("OLD.DAT", "already there");
        th::write_file(a.dir / "net1/p59.net", earlier);
        const std::string league = th::pattern_bytes(40000, 9), notes = "a\r\nb\n";
        a.queue("a.msg", "spool/LEAGUE.DAT", league, 1, 5);
        a.queue("b.msg", "game/NOTES.TXT", notes, 1, 5);
        ASSERT_EQ(command(a.dir.path(), exe(th::morvsnd_exe())), 0)
            << th::read_file(a.dir / "morvsnd.log");
        const std::string file = a.packets(1);
        ASSERT_EQ(file.compare(0, earlier.size(), earlier), 0) << "the packets there were changed";
        const std::string appended = file.substr(earlier.size());
        ASSERT_FALSE(appended.empty());
        EXPECT_TRUE(th::list_dir(a.dir / "spool").empty());

        rt::SystemB b;
        const std::string pkt = net_dir(b, n) + "\\temp59.net";
        th::write_file(b.dir / (th::host_seps(n.rel) + "/temp59.net"), appended);
        EXPECT_EQ(command(b.dir.path(), exe(th::morvrcv_exe()) + " " + pkt + " .0"), 0)
            << th::read_file(b.dir / "morvrcv.log");
        EXPECT_TRUE(rt::same_files(b.inbound(), {{"LEAGUE.DAT", league}, {"NOTES.TXT", notes}}));
        EXPECT_FALSE(th::exists(b.dir / (n.rel + "/temp59.net")));
    }
}

// What the programs print reaches the command interpreter as a text-mode
// standard output writes it: each line ended with CR LF, as DOS programs
// wrote the console.
TEST(WindowsStart, ConsoleOutputEndsItsLinesWithCrLf)
{
    rt::SystemB b;
    th::write_file(b.dir / "net1/temp59.net", PACKETS);
    EXPECT_EQ(command(b.dir.path(), exe(th::morvrcv_exe()) + " net1\\temp59.net .1 >console.txt"),
              0);
    EXPECT_EQ(th::read_file(b.dir / "console.txt"),
              "Executing MORVRCV 3.0\r\nMORVRCV is processing GameNet packet net1\\temp59.net\r\n"
              "morvrcv: received 2 file(s) from net1\\temp59.net - see morvrcv.log\r\n");
    rt::SystemA a;
    EXPECT_EQ(command(a.dir.path(), exe(th::morvsnd_exe()) + " >console.txt"), 0);
    EXPECT_EQ(th::read_file(a.dir / "console.txt"),
              "Executing MORVND 3.0\r\n"
              "morvsnd: 0 sent, 0 kept for the next run, 0 packet file(s) moved aside - see "
              "morvsnd.log\r\n");
}

// A console that cannot be written (standard output a handle that only
// reads) does not fail the run, but it is said on standard error.
TEST(WindowsStart, ConsoleThatCannotBeWrittenIsSaidAndTheRunGoesThrough)
{
    rt::SystemB b;
    th::write_file(b.dir / "temp59.net", PACKETS);
    th::write_file(b.dir / "readonly.txt", "");
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring dir = fs::path(b.dir.path()).wstring();
    HANDLE out =
        CreateFileW((dir + L"\\readonly.txt").c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE err = CreateFileW((dir + L"\\console.err").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = out;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::wstring line = fs::path(th::morvrcv_exe()).wstring() + L" temp59.net .0";
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                               &si, &pi));
    CloseHandle(out);
    CloseHandle(err);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 99;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    EXPECT_EQ(status, 0u);
    const std::string said = th::read_file(b.dir / "console.err");
    const std::string start = "morvrcv: unable to write to the console: ";
    EXPECT_EQ(said.compare(0, start.size(), start), 0) << said;
    EXPECT_GT(said.size(), start.size() + 2) << "no reason given: " << said;
    EXPECT_EQ(said.substr(said.size() - 2), "\r\n") << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    std::printf("WINDOWS CONSOLE morvrcv, standard output a handle that only reads: %s",
                said.c_str());
    EXPECT_TRUE(rt::same_files(b.inbound(), {{"LEAGUE.DAT", th::pattern_bytes(70000, 3)},
                                             {"SCORES.TXT", "one\r\ntwo\r\n\x1a"}}));
    EXPECT_EQ(th::read_file(b.dir / "readonly.txt"), "");
}

} // namespace
