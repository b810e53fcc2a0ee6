#include "cli/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvane {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, std::string_view content) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Startup, ReadsTheNetlistFileWholeAsUtf8) {
  TempDir dir;
  const std::string text = "module m(a); endmodule \xc3\xa9\n";
  ASSERT_EQ(read_text_file(dir.write("ok.v", text)), text);
  EXPECT_EQ(read_text_file(dir.write("empty.v", "")), "");

  const struct {
    std::string path;
    std::string display;
  } failures[] = {
      {(dir.path() / "missing.v").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
      {dir.write("latin1.v", "module caf\xe9"), "stream did not contain valid UTF-8"},
      {dir.write("cut.v", "ok \xe2\x82"), "stream did not contain valid UTF-8"},
      // A surrogate code point is no UTF-8, even inside a comment.
      {dir.write("surrogate.v", "module m(a); /* \xed\xa0\x80 */ endmodule"),
       "stream did not contain valid UTF-8"},
  };
  for (const auto& f : failures) {
    const auto read = read_text_file(f.path);
    ASSERT_FALSE(read) << f.path;
    EXPECT_EQ(read.error().display(), f.display);
    EXPECT_NE(read.error().io_error(), nullptr);
  }
}

// The netlist is read with a bound: a file or stream beyond it is refused
// before it is held whole, as a circuit that cannot be loaded.
TEST(Startup, RefusesANetlistBeyondTheBound) {
  TempDir dir;
  // 8 MiB is read whole, one byte more is refused; the files are sparse
  // (NUL bytes, which are UTF-8).
  const auto sparse = [&](const std::string& name, off_t size) {
    const std::string p = dir.write(name, "");
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  };
  const std::string at_bound = sparse("at.v", 8'388'608);
  const std::string beyond = sparse("beyond.v", 8'388'609);
  const auto read = read_text_file(at_bound);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 8'388'608u);
  const auto refused = read_text_file(beyond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unable to load circuit from " + beyond);

  // Streams without a size: a device that never ends, and a pipe.
  const auto endless = read_text_file("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().display(), "unable to load circuit from /dev/zero");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], std::string(101, ' ').data(), 101), 101);
  ::close(fds[1]);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
  const auto piped = read_text_file(pipe_path, 100);
  ::close(fds[0]);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().display(), "unable to load circuit from " + pipe_path);
}

TEST(Startup, SecretLengthIsCountedInBytes) {
  std::string two_byte_16;  // 16 characters, 32 bytes
  for (int i = 0; i < 16; ++i) two_byte_16 += "\xc3\xa9";
  std::string two_byte_32 = two_byte_16 + two_byte_16;  // 32 characters, 64 bytes

  EXPECT_TRUE(check_secret_length(std::string(32, 'a')));
  EXPECT_TRUE(check_secret_length(two_byte_16));
  const struct {
    std::string secret;
    std::string display;
  } refused[] = {
      {std::string(31, 'a'), "initialization error: invalid secret length: 31"},
      {std::string(33, 'a'), "initialization error: invalid secret length: 33"},
      {"", "initialization error: invalid secret length: 0"},
      {two_byte_32, "initialization error: invalid secret length: 64"},
  };
  for (const auto& r : refused) {
    const auto checked = check_secret_length(r.secret);
    ASSERT_FALSE(checked);
    ASSERT_NE(checked.error().circuit_error(), nullptr);
    EXPECT_EQ(checked.error().circuit_error()->kind(), CircuitError::Kind::Init);
    EXPECT_EQ(checked.error().display(), r.display);
  }
}

TEST(Startup, WipesOnlyTheSecretBytesOfAnArgument) {
  std::string a0 = "norvane", a1 = "--secret=hunter2", a2 = "hunter2";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  wipe_argument(argv, {1, 9, 7});
  wipe_argument(argv, {2, 0, 7});
  EXPECT_STREQ(argv[1], "--secret=xxxxxxx");
  EXPECT_STREQ(argv[2], "xxxxxxx");
  wipe_argument(argv, {0, 0, 0});
  EXPECT_STREQ(argv[0], "norvane");
}

}  // namespace
}  // namespace norvane
