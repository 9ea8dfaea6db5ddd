// A flag file read the way the flags library reads it, and its lines that
// cannot be applied, said.
#include "common/flag_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

// "line:name=value" for each entry, "line:name" without a value.
std::vector<std::string> Shown(const std::vector<FlagFileEntry>& entries) {
  std::vector<std::string> out;
  for (const FlagFileEntry& e : entries) {
    out.push_back(std::to_string(e.line) + ":" + e.name + (e.value ? "=" + *e.value : ""));
  }
  return out;
}

TEST(FlagFileTest, EntriesAreTheFlagLinesForThisProgram) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"an empty file", "", {}},
      {"blank lines and comments", "\n   \n# --x=1\n  # --y=2\n", {}},
      {"one and two dashes", "--a=1\n-b=2\n", {"1:a=1", "2:b=2"}},
      {"leading whitespace, a value to the line's end", "\t  --a= x y \n", {"1:a= x y "}},
      {"no value", "--a\n--noa\n", {"1:a", "2:noa"}},
      {"an empty value and a value holding \"=\"", "--a=\n--b=c=d\n", {"1:a=", "2:b=c=d"}},
      {"line ends of every kind", "--a=1\r\n--b=2\r--c=3\n\n--d=4", {"1:a=1", "2:b=2", "3:c=3", "5:d=4"}},
      {"a \"\\r\" further on keeps \"\\n\" from ending a line", "--a=1\n--b=2\r\n--c=3\n",
       {"1:a=1\n--b=2", "3:c=3"}},
      {"the text ends at its first NUL", std::string("--a=1\0\n--b=2\n", 13), {"1:a=1"}},
      {"whitespace of every kind before a line", "\v\f\t --a=1\n", {"1:a=1"}},
      {"a section of other programs", "--a=1\nother another\n--b=2\n# x\n--c=3\n", {"1:a=1"}},
      {"a section naming this program", "other mountwarden\n--a=1\n", {"2:a=1"}},
      {"a section by glob", "mount*\n--a=1\n", {"2:a=1"}},
      {"a section by full name", "/usr/bin/mountwarden\n--a=1\n", {"2:a=1"}},
      {"two name lines make one section", "other\nmountwarden\n--a=1\n", {"3:a=1"}},
      {"a section ends at the next name line", "mountwarden\n--a=1\nother\n--b=2\n", {"2:a=1"}},
      {"a lone dash", "-\n--\n", {"1:", "2:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Shown(ReadFlagFileEntries(c.text, "/usr/bin/mountwarden", "mountwarden")), c.entries);
  }
}

constexpr size_t kChildStackBytes = 1 << 20;
constexpr int kCrashedStatus = 99;

// The write end of the pipe on which a child says it ended by its own hand.
int ended_pipe = -1;

// Whether the flags library, parsing `args` (after a program name) in a
// child process, comes back or ends the process itself (an unreadable file,
// a refused list): false when it crashes instead.
bool LibraryComesBack(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ended_pipe = fds[1];
    atexit([] { static_cast<void>(write(ended_pipe, "x", 1)); });
    // A crash ends the child at once, without the sanitizer's long report
    // (the sanitizer gives each thread a signal stack; without it the
    // kernel ends the child).
    struct sigaction crashed {};
    crashed.sa_handler = [](int) { _exit(kCrashedStatus); };
    crashed.sa_flags = SA_ONSTACK;
    sigaction(SIGSEGV, &crashed, nullptr);
    sigaction(SIGBUS, &crashed, nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    dup2(null, STDOUT_FILENO);
    // On a thread with a small stack, so that a library that never comes
    // back runs out of it soon.
    static std::vector<char*> argv = {const_cast<char*>("/usr/bin/mountwarden")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kChildStackBytes);
    pthread_t thread;
    const auto parse = [](void*) -> void* {
      int argc = static_cast<int>(argv.size());
      char** parsed = argv.data();
      gflags::ParseCommandLineFlags(&argc, &parsed, false);
      return nullptr;
    };
    if (pthread_create(&thread, &attr, parse, nullptr) == 0) pthread_join(thread, nullptr);
    exit(0);
  }
  close(fds[1]);
  char mark = 0;
  const bool came_back = pid > 0 && read(fds[0], &mark, 1) == 1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return came_back;
}

// "line:text names-this-program skipped" for each program-name line.
std::vector<std::string> Shown(const std::vector<ProgramNameLine>& lines) {
  std::vector<std::string> out;
  for (const ProgramNameLine& l : lines) {
    out.push_back(std::to_string(l.line) + ":" + l.text + (l.names_this_program ? " names " : " other ") +
                  std::to_string(l.skipped));
  }
  return out;
}

// Every line the library reads as a list of program names, with whether its
// section applies to this program and how many flag lines the library skips
// because it does not.
TEST(FlagFileTest, ProgramNameLinesAndTheFlagLinesTheyKeepFromThisProgram) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"none", "--a=1\n# note\n", {}},
      {"a note without \"#\" before two flag lines", "--a=1\nnote\n--b=2\n\n# x\n--c=3\n",
       {"2:note other 2"}},
      {"a stray line at the end skips nothing", "--a=1\nkey=value\n", {"2:key=value other 0"}},
      {"every line of a section not naming this program", "one\n# x\ntwo three\n--a=1\n--b=2\n",
       {"1:one other 2", "3:two three other 2"}},
      {"a section naming this program skips nothing", "other\nmountwarden\n--a=1\n",
       {"1:other names 0", "2:mountwarden names 0"}},
      {"each section counts its own lines", "note\n--a=1\nmount*\n--b=2\nx\n--c=3\n--d=4\n",
       {"1:note other 1", "3:mount* names 0", "5:x other 2"}},
      {"a lone \"-\" is a flag line skipped", "note\n-\n", {"1:note other 1"}},
      {"an em dash pasted from a document", "\xe2\x80\x94 pollers\n--a=1\n", {"1:\xe2\x80\x94 pollers other 1"}},
      {"a note that a \"\\r\" further on joins to a flag line is part of it", "--a=1\nnote\r--b=2\n", {}},
      {"a tab does not separate names", "x\tmountwarden\n--a=1\n", {"1:x\tmountwarden other 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Shown(ReadFlagFileLines(c.text, "/usr/bin/mountwarden", "mountwarden").program_name_lines), c.names);
  }
}

// Each line not applied is said once with its file, line and reason; the
// others apply, a flag file it names included.
TEST(FlagFileTest, LinesNotAppliedAreSaidAndTheOthersApply) {
  gflags::FlagSaver saver;
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path nested = dir / "nested.conf";
  ASSERT_TRUE(testing_support::WriteFile(nested, "--common_uds_send_timeout_ms=oops\n--common_uds_recv_timeout_ms=77\n"));
  const std::filesystem::path file = dir / "global.conf";
  ASSERT_TRUE(testing_support::WriteFile(file, "--common_socket_poller_num=abc\n"
                                               "--no_such_flag=1\n"
                                               "--common_socket_poller_num=5\n"
                                               "--flagfile=" + nested.string() + "\n"
                                               "--common_socket_poller_num\n"
                                               "--nocommon_socket_poller_num\n"
                                               "--security_token_flag=secret_access_key=SK\n"));
  const std::string at = "Flag file \"" + file.string() + "\" line ";
  const std::string nested_at = "Flag file \"" + nested.string() + "\" line ";
  const FlagFileReport report = ApplyFlagFileLines(file);
  EXPECT_EQ(report.refusal, "");
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                at + "1: illegal value 'abc' for int32 flag 'common_socket_poller_num', ignored",
                at + "2: unknown command line flag 'no_such_flag', ignored",
                nested_at + "1: illegal value 'oops' for int32 flag 'common_uds_send_timeout_ms', ignored",
                at + "5: flag 'common_socket_poller_num' is missing its value, ignored",
                at + "6: unknown command line flag 'nocommon_socket_poller_num', ignored",
                at + "7: unknown command line flag 'security_token_flag', ignored",
            }));
  EXPECT_EQ(FLAGS_common_socket_poller_num, 5);
  EXPECT_EQ(FLAGS_common_uds_recv_timeout_ms, 77);
  // A file that cannot be opened says nothing here.
  EXPECT_TRUE(ApplyFlagFileLines(dir / "missing.conf").warnings.empty());
}

// A file that opens but whose read fails (/proc/self/mem: its first page is
// never mapped) is said with the error and read as what came before the
// failure, as the library reads it; the pass goes on past it, by either
// route, and says the lines after it.
TEST(FlagFileTest, AFileWhoseReadFailsIsSaidAndThePassGoesOn) {
  gflags::FlagSaver saver;
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("global.conf");
  ASSERT_TRUE(testing_support::WriteFile(file, "--flagfile=/proc/self/mem\n"
                                               "--common_socket_poller_num=5\n"
                                               "note\n"
                                               "--common_uds_recv_timeout_ms=77\n"));
  const std::vector<std::string> said = {
      "Flag file \"/proc/self/mem\" could not be read: Input/output error; only the 0 bytes before the failure are "
      "read",
      "Flag file \"" + file + "\" line 3: 'note' is read as a program-name line not naming this program, flag lines "
      "skipped after it: 1",
  };
  EXPECT_EQ(ApplyFlagFileLines(file).warnings, said);
  EXPECT_EQ(FLAGS_common_socket_poller_num, 5);
  EXPECT_NE(FLAGS_common_uds_recv_timeout_ms, 77);
  const std::string arg = "--flagfile=" + file;
  const char* argv[] = {"/usr/bin/mountwarden", arg.c_str()};
  EXPECT_EQ(CheckCommandLineFlagFiles(2, argv).warnings, said);
  EXPECT_TRUE(LibraryComesBack({arg}));
}

// A line the library reads as program names is said with the flag lines it
// keeps from this program, which stay unapplied; control characters and
// credentials in it do not reach the log, and a long one is cut.
TEST(FlagFileTest, ProgramNameLinesAreSaidWithTheLinesTheySkip) {
  gflags::FlagSaver saver;
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path file = dir / "global.conf";
  const std::string long_line(2000, 'n');
  ASSERT_TRUE(testing_support::WriteFile(file, "--common_socket_poller_num=3\n"
                                               "pollers: secret_access_key=SK \x01\n"
                                               "--common_socket_poller_num=5\n"
                                               "--common_uds_recv_timeout_ms=77\n" +
                                                   long_line + "\n"));
  const std::string at = "Flag file \"" + file.string() + "\" line ";
  EXPECT_EQ(ApplyFlagFileLines(file).warnings,
            (std::vector<std::string>{
                at + "2: 'pollers: secret_access_key=*** \\x01' is read as a program-name line not naming this "
                     "program, flag lines skipped after it: 2",
                at + "5: '" + std::string(kLoggedFlagLineBytes, 'n') +
                    "... (2000 bytes)' is read as a program-name line not naming this program, flag lines skipped "
                    "after it: 0",
            }));
  EXPECT_EQ(FLAGS_common_socket_poller_num, 3);
  EXPECT_NE(FLAGS_common_uds_recv_timeout_ms, 77);
}

// Only a line the library reads as program names not naming this program
// is said as one: comments, blank lines, flag lines and lines naming this
// program, however they are written, say nothing of the kind, by either
// route.
TEST(FlagFileTest, LinesThatAreNoProgramNameLinesAreNotSaidAsOne) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"comments", "# a note\n#\n#--common_socket_poller_num=3\n"},
      {"comments after leading blanks", "  # a note\n\t# another\n"},
      {"blank lines of every kind of white space", "\n \n\t\n\f\n\v\n \t\f\v\n"},
      {"white space before a flag line", "\v--common_socket_poller_num=3\n\f-common_uds_recv_timeout_ms=7\n"},
      {"flag lines, one or two dashes, lone dashes", "--common_socket_poller_num=3\n-v=1\n-\n--\n"},
      {"line ends of a file written on Windows", "# a note\r\n--common_socket_poller_num=3\r\n\r\n"},
      {"lines naming this program by its name, its path or a glob", "$name\n--v=1\n$path\n--v=1\n$glob\n--v=1\n"
                                                                     "other $name\n--v=1\n"},
  };
  // The program whose lines apply: this one, by either route.
  const std::string program = gflags::ProgramInvocationName();
  const std::string name = program.substr(program.rfind('/') + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gflags::FlagSaver saver;
    testing_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.File("global.conf");
    std::string text = c.text;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"$name", name}, {"$path", program},
                                   {"$glob", name.substr(0, 3) + "*"}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    ASSERT_TRUE(testing_support::WriteFile(file, text));
    const auto names_lines = [](const std::vector<std::string>& warnings) {
      std::vector<std::string> found;
      for (const std::string& w : warnings) {
        if (w.find("program-name line") != std::string::npos) found.push_back(w);
      }
      return found;
    };
    EXPECT_EQ(names_lines(ApplyFlagFileLines(file).warnings), std::vector<std::string>{});
    const std::string arg = "--flagfile=" + file;
    const char* argv[] = {program.c_str(), arg.c_str()};
    EXPECT_EQ(names_lines(CheckCommandLineFlagFiles(2, argv).warnings), std::vector<std::string>{});
  }
}

// Lines that the library reads as one, because a "\r" further on ends a
// line before "\n" does, are said, comments included; the flag among them
// gets the rest as its value, as the library gives it.
TEST(FlagFileTest, LinesReadAsOneAreSaid) {
  gflags::FlagSaver saver;
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path file = dir / "global.conf";
  ASSERT_TRUE(testing_support::WriteFile(file, "--common_socket_poller_num=4\n"
                                               "--common_uds_recv_timeout_ms=77\r\n"
                                               "--common_deploy_mode=krell\n"
                                               "# x\r\n"
                                               "# y\n"
                                               "--common_uds_send_timeout_ms=88\r"));
  const std::string at = "Flag file \"" + file.string() + "\" line ";
  const std::string joined = " are read as one line, which a \"\\r\" further on in the file ends";
  EXPECT_EQ(ApplyFlagFileLines(file).warnings,
            (std::vector<std::string>{
                at + "1: lines 1 to 2" + joined,
                at + "1: illegal value '4\\n--common_uds_recv_timeout_ms=77' for int32 flag "
                     "'common_socket_poller_num', ignored",
                at + "3: lines 3 to 4" + joined,
                at + "5: lines 5 to 6" + joined,
            }));
  EXPECT_NE(FLAGS_common_socket_poller_num, 4);
  EXPECT_EQ(FLAGS_common_deploy_mode, "krell\n# x");
  EXPECT_NE(FLAGS_common_uds_send_timeout_ms, 88);
}

// Flag files that name each other in a loop are refused with the loop named
// (the library would read them until its stack ran out); nothing after the
// loop is read. Files read twice but not within themselves are no loop.
TEST(FlagFileTest, LoopsOfFlagFilesAreRefused) {
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string a = dir.File("a.conf"), b = dir.File("b.conf"), c = dir.File("c.conf");
  const auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  const std::string loop = "Flag file loop, which the flags library would read without end: ";
  const struct {
    const char* what;
    std::string a, b, c;
    std::string refusal;
  } cases[] = {
      {"a file naming itself", "# me\n--flagfile=" + a + "\n", "", "", loop + quoted(a) + " line 2 -> " + quoted(a)},
      {"a -> b -> a", "--flagfile=" + b + "\n", "--common_uds_recv_timeout_ms=1\n-flagfile=" + a + "\n", "",
       loop + quoted(a) + " line 1 -> " + quoted(b) + " line 2 -> " + quoted(a)},
      {"a -> b -> c -> b, in a list", "--flagfile=" + c + "," + b + "\n", "--flagfile=" + c + "\n",
       "--flagfile=" + b + "\n",
       loop + quoted(c) + " line 1 -> " + quoted(b) + " line 1 -> " + quoted(c)},
      {"by another path to the same file", "--flagfile=" + dir.File("./a.conf") + "\n", "", "",
       loop + quoted(a) + " line 1 -> " + quoted(dir.File("./a.conf"))},
      {"b read twice, and c from both", "--flagfile=" + b + "," + b + "\n--flagfile=" + c + "\n",
       "--flagfile=" + c + "\n", "--common_uds_recv_timeout_ms=1\n", ""},
      {"a loop in a section for other programs is not read", "other\n--flagfile=" + a + "\n", "", "", ""},
      {"a loop after a list the library refuses is never reached", "--flagfile=,x\n--flagfile=" + a + "\n", "",
       "", ""},
      {"an empty list names no file", "--flagfile=\n", "", "", ""},
      {"a loop after a file that opens but cannot be read", "--flagfile=/proc/self/mem\n--flagfile=" + a + "\n", "",
       "", loop + quoted(a) + " line 2 -> " + quoted(a)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    gflags::FlagSaver saver;
    ASSERT_TRUE(testing_support::WriteFile(a, t.a));
    ASSERT_TRUE(testing_support::WriteFile(b, t.b));
    ASSERT_TRUE(testing_support::WriteFile(c, t.c));
    EXPECT_EQ(ApplyFlagFileLines(a).refusal, t.refusal);
    const std::string arg = "--flagfile=" + a;
    const char* argv[] = {"mw", arg.c_str()};
    EXPECT_EQ(CheckCommandLineFlagFiles(2, argv).refusal, t.refusal);
    // What is refused is what the library itself would not come back from.
    EXPECT_EQ(LibraryComesBack({arg}), t.refusal.empty());
  }
}

// Files nested deeper than the bound are refused even without a loop.
TEST(FlagFileTest, NestingPastTheBoundIsRefused) {
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto name = [&](int i) { return dir.File(std::to_string(i)); };
  // File i names file i + 1; the last names none.
  for (int i = 1; i <= kFlagFileDepth; ++i) {
    ASSERT_TRUE(testing_support::WriteFile(name(i), "--flagfile=" + name(i + 1) + "\n"));
  }
  ASSERT_TRUE(testing_support::WriteFile(name(kFlagFileDepth + 1), ""));
  EXPECT_EQ(ApplyFlagFileLines(name(2)).refusal, "");
  EXPECT_EQ(ApplyFlagFileLines(name(1)).refusal, "Flag files nested more than " + std::to_string(kFlagFileDepth) +
                                                      " deep, from \"" + name(1) + "\" line 1 to \"" +
                                                      name(kFlagFileDepth + 1) + "\", not loaded");
}

// The command line is followed as the library's parser reads it: a flag
// file after "--" or as a program argument is not loaded, a flag without
// "=" takes the next argument, and a FLAGS_ variable named by fromenv or
// tryfromenv leads on as the library follows it.
TEST(FlagFileTest, CommandLineFlagFilesAreFollowedAsTheParserDoes) {
  testing_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string self = dir.File("self.conf");
  ASSERT_TRUE(testing_support::WriteFile(self, "--flagfile=" + self + "\n"));
  const std::string note = dir.File("note.conf");
  ASSERT_TRUE(testing_support::WriteFile(note, "note\n--common_socket_poller_num=5\n--no_such_flag=1\n"));
  const std::string env = dir.File("env.conf");
  ASSERT_TRUE(testing_support::WriteFile(env, "--tryfromenv=flagfile\n"));
  ASSERT_EQ(setenv("FLAGS_flagfile", env.c_str(), 1), 0);
  const std::string loop = "Flag file loop, which the flags library would read without end: ";
  const std::string self_loop = loop + "\"" + self + "\" line 1 -> \"" + self + "\"";
  const std::string env_loop = loop + "environment variable FLAGS_flagfile -> \"" + env +
                               "\" line 1 -> environment variable FLAGS_flagfile";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {"--flagfile=", {"--v=1", "--flagfile=" + self}, self_loop},
      {"-flagfile with the next argument", {"-flagfile", self}, self_loop},
      {"after a program argument", {"pos", "--flagfile", self}, self_loop},
      {"after \"--\"", {"--", "--flagfile=" + self}, ""},
      {"a program argument", {"flagfile=" + self}, ""},
      {"a flag taking the next argument as its value", {"--common_deploy_mode", "--flagfile=" + self}, ""},
      {"a flag without its value at the end", {"--flagfile"}, ""},
      {"the environment's flag file", {"--fromenv=flagfile"}, env_loop},
      {"an unknown flag takes no argument", {"--no_such_flag", "--flagfile=" + self}, self_loop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> argv = {"/usr/bin/mountwarden"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    EXPECT_EQ(CheckCommandLineFlagFiles(static_cast<int>(argv.size()), argv.data()).refusal, c.refusal);
    EXPECT_EQ(LibraryComesBack(c.args), c.refusal.empty());
  }
  // Lines the library skips quietly in a command-line flag file are said;
  // the program name is the command line's.
  const std::string at = "Flag file \"" + note + "\" line ";
  std::vector<const char*> argv = {"/usr/bin/mountwarden", "--flagfile", note.c_str()};
  EXPECT_EQ(CheckCommandLineFlagFiles(3, argv.data()).warnings,
            (std::vector<std::string>{
                at + "1: 'note' is read as a program-name line not naming this program, flag lines skipped after "
                     "it: 2",
            }));
  argv[0] = "/usr/bin/note";
  EXPECT_EQ(CheckCommandLineFlagFiles(3, argv.data()).warnings,
            std::vector<std::string>{at + "3: unknown command line flag 'no_such_flag', ignored"});
  unsetenv("FLAGS_flagfile");
}

}  // namespace
}  // namespace common
}  // namespace mirafs
