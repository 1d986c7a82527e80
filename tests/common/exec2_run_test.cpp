#include "common/exec2/run.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/search_path.hpp>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bfs = boost::filesystem;

namespace {

const bfs::path shell{"/bin/sh"};

// Runs a shell script and returns its exec2::error (fails the test when it
// succeeds).
template <typename... Args>
std::pair<int, std::string> failure(const std::string& script, const Args&... args) {
  try {
    exec2::run(shell, "-c", script, "sh", args...);
  } catch (const exec2::error& e) {
    EXPECT_EQ(e.code().category(), std::system_category());
    return {e.code().value(), e.what()};
  }
  ADD_FAILURE() << script << ": no exec2::error";
  return {-1, ""};
}

// What this process writes to its own descriptors 1 and 2 while it lives.
struct output_capture {
  FILE* file = std::tmpfile();
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  output_capture() {
    ::dup2(fileno(file), 1);
    ::dup2(fileno(file), 2);
  }
  std::string text() {
    std::fflush(nullptr);
    std::string all;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) all += static_cast<char>(c);
    return all;
  }
  ~output_capture() {
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    std::fclose(file);
  }
};

}  // namespace

TEST(exec2_run, success_prints_nothing) {
  output_capture captured;
  exec2::run(shell, "-c", "echo out; echo 'some warning' >&2");
  EXPECT_EQ(captured.text(), "");
}

TEST(exec2_run, reads_both_streams_at_once) {
  // Standard error is written whole before standard output: a run that read
  // standard output to its end first would stall here.
  const auto [code, text] = failure(
      "head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 3145728 /dev/zero | tr '\\0' o; exit 1");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "stdout:\n" + std::string(3 << 20, 'o') + "stderr:\n" + std::string(4 << 20, 'e'));
  exec2::run(shell, "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero");
}

TEST(exec2_run, failures_carry_both_outputs_and_the_exit_code) {
  struct row {
    const char* script;
    int code;
    const char* message;
  };
  const row rows[] = {
      {"echo one line; exit 3", 3, "stdout:\none line\nstderr:\n"},
      {"exit 1", 1, "stdout:\nstderr:\n"},
      {"printf out; printf err >&2; exit 255", 255, "stdout:\noutstderr:\nerr"},
      {"echo going; kill -TERM $$", 15, "stdout:\ngoing\nstderr:\n"},
      {"kill -KILL $$", 9, "stdout:\nstderr:\n"},
      // A signal numbered like a success is still a failure.
      {"kill -HUP $$", 1, "stdout:\nstderr:\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    const auto [code, text] = failure(r.script);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(text, r.message);
  }
}

TEST(exec2_run, arguments_reach_the_child_unchanged) {
  const bfs::path odd{"/tmp/a dir/with \"quotes\" & 'more'"};
  const auto [code, text] =
      failure("printf '[%s]' \"$@\"; exit 7", odd, std::string("two words"),
              std::vector<std::string>{"v1", "", "v3"}, std::vector<std::string>{}, "last");
  EXPECT_EQ(code, 7);
  EXPECT_EQ(text, "stdout:\n[" + odd.string() + "][two words][v1][][v3][last]stderr:\n");
}

TEST(exec2_run, adds_environment_variables_for_the_child_only) {
  ::setenv("EXEC2_PROBE", "parent", 1);
  ::unsetenv("EXEC2_FRESH");
  const auto [code, text] = failure("printf '%s %s %s' \"$EXEC2_PROBE\" \"$EXEC2_FRESH\" \"$HOME\"; exit 1",
                                    exec2::env_var{"EXEC2_PROBE", "1"},
                                    exec2::env_var{"EXEC2_FRESH", "new"});
  EXPECT_EQ(text, std::string("stdout:\n1 new ") + std::getenv("HOME") + "stderr:\n");
  EXPECT_STREQ(std::getenv("EXEC2_PROBE"), "parent");
  EXPECT_EQ(std::getenv("EXEC2_FRESH"), nullptr);
  // Without variables the child sees the environment as it is.
  const auto plain = failure("printf %s \"$EXEC2_PROBE\"; exit 1");
  EXPECT_EQ(plain.second, "stdout:\nparentstderr:\n");
  ::unsetenv("EXEC2_PROBE");
}

TEST(exec2_run, program_missing_from_path) {
  const auto program = boost::process::search_path("exec2-test-no-such-program");
  ASSERT_TRUE(program.empty());
  output_capture captured;
  try {
    // Were the empty program taken for "search the first argument", sh would run.
    exec2::run(program, "sh", "-c", "exit 0");
    ADD_FAILURE() << "ran";
  } catch (const exec2::error&) {
    ADD_FAILURE() << "exec2::error";
  } catch (const boost::process::process_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "execve failed: No such file or directory: program not found on PATH");
  }
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec2_run, program_that_cannot_be_executed_is_named) {
  try {
    exec2::run(bfs::path("/etc/hostname"));
    ADD_FAILURE() << "ran";
  } catch (const boost::process::process_error& e) {
    // The launch's own text does not say which program it was.
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("execve failed: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - std::string(": /etc/hostname").size()), ": /etc/hostname");
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(exec2_run, error_keeps_its_output_after_a_move) {
  try {
    exec2::run(shell, "-c", "echo kept; exit 4");
  } catch (exec2::error& e) {
    exec2::error moved = std::move(e);
    EXPECT_STREQ(moved.what(), "stdout:\nkept\nstderr:\n");
    EXPECT_EQ(moved.code().value(), 4);
    return;
  }
  ADD_FAILURE() << "no exec2::error";
}
